// Unix-domain stream sockets between the browser host and the application.
// Linux has no SO_NOSIGPIPE: writers send with MSG_NOSIGNAL, and every socket
// is close-on-exec so a started program never inherits one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace quillmar::platform {

// Owns one descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the held descriptor, if any, and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Linux's sun_path holds 108 bytes, the BSDs' 104; one conservative rule for
// both: a path fits when it has no NUL byte and is at most 103 bytes long
// (the terminating NUL takes the 104th).
inline constexpr std::size_t kMaxSocketPathBytes = 103;
bool fits_socket_address(const std::filesystem::path& path);

// Connects a new close-on-exec stream socket to the listener at `path`.
// 0 or the errno value; ENAMETOOLONG when the path does not fit.
int connect_unix_socket(const std::filesystem::path& path, UniqueFd& out);

// The user id of the other end of a connected Unix-domain socket (for a
// listener, of the process that called listen), by SO_PEERCRED.
// 0 or the errno value.
int socket_peer_uid(int fd, uid_t& out);

// Whether the other end runs as this process's effective user. A socket
// file anyone could have put in place is trusted only after this.
bool socket_peer_is_current_user(int fd);

}  // namespace quillmar::platform

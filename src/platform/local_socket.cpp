#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmar::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone
  // whatever it answers, and a retry could close a reused number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool fits_socket_address(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  static_assert(kMaxSocketPathBytes < sizeof(sockaddr_un{}.sun_path));
  return bytes.find('\0') == std::string::npos && bytes.size() <= kMaxSocketPathBytes;
}

int connect_unix_socket(const std::filesystem::path& path, UniqueFd& out) {
  out.reset();
  if (!fits_socket_address(path)) return ENAMETOOLONG;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.native().data(), path.native().size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on in the background; waiting for it is
    // not worth it here: the caller counts it as a failed try.
    return errno;
  }
  out = std::move(fd);
  return 0;
}

int socket_peer_uid(int fd, uid_t& out) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return errno;
  if (size != sizeof credentials) return EINVAL;
  out = credentials.uid;
  return 0;
}

bool socket_peer_is_current_user(int fd) {
  uid_t peer = 0;
  return socket_peer_uid(fd, peer) == 0 && peer == ::geteuid();
}

}  // namespace quillmar::platform

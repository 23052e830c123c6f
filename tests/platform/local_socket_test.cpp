// The bridge's socket layer: which paths fit the address, connecting to a
// real listener, close-on-exec, the peer's user; and the private runtime
// directory the socket lives in.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_support.h"
#include "platform/files.h"

namespace quillmar::platform {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::TempDirTest;

// A listener at `path` (which must fit), or an invalid descriptor.
UniqueFd listen_at_for_socket_test(const fs::path& path) {
  // Owned from the start, so the early return below closes the socket too.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies no terminating NUL; the zeroed address supplies it as long as the path is shorter than
  // sun_path. Nothing here checks the length, hence the precondition.
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The limit is 103 bytes: the slash plus 102 letters passes, one letter more does not. The
// explicit length 8 keeps the NUL inside the string, where a plain literal would end at "/tmp/a"
// and name a different path.
TEST(SocketAddress, ConservativeLengthRuleAndNulBytes) {
  EXPECT_TRUE(fits_socket_address(fs::path("/" + std::string(102, 'a'))));   // 103 bytes
  EXPECT_FALSE(fits_socket_address(fs::path("/" + std::string(103, 'a'))));  // 104 bytes
  EXPECT_FALSE(fits_socket_address(fs::path("/" + std::string(107, 'a'))));  // fits Linux, not here
  EXPECT_FALSE(fits_socket_address(fs::path(std::string("/tmp/a\0b", 8))));
  EXPECT_TRUE(fits_socket_address(fs::path("/tmp/s")));
}

// Moving empties the source, release gives the descriptor up without closing it, and reset takes
// it back.
TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd other(fds[1]);
    const int kept = other.release();
    EXPECT_EQ(kept, fds[1]);
    // A result of 0 means open with no flags set, as pipe leaves it, so release did not close it.
    EXPECT_EQ(::fcntl(kept, F_GETFD), 0);
    other.reset(kept);
  }
  // Both owners are gone by now, and fcntl fails on a closed descriptor.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

using LocalSocket = TempDirTest;

TEST_F(LocalSocket, ConnectsCloseOnExecAndSeesThisUserAsPeer) {
  const fs::path path = dir_ / "s.sock";
  // The temporary directory's own length counts towards the limit, so a long one stops the test
  // here with the path shown.
  ASSERT_TRUE(fits_socket_address(path)) << path;
  UniqueFd listener = listen_at_for_socket_test(path);
  ASSERT_TRUE(listener.valid());

  UniqueFd client;
  // Succeeds before anything is accepted, because the connection waits in the listener's backlog.
  ASSERT_EQ(connect_unix_socket(path, client), 0);
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  uid_t peer = 12345;
  ASSERT_EQ(socket_peer_uid(client.get(), peer), 0);
  EXPECT_EQ(peer, ::geteuid());
  EXPECT_TRUE(socket_peer_is_current_user(client.get()));

  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  // MSG_NOSIGNAL turns a broken connection into a failed send instead of a SIGPIPE that would end
  // the whole test program.
  EXPECT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(::recv(accepted.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
}

// Errors come back as errno values in the return value, and the descriptor passed in stays
// invalid.
TEST_F(LocalSocket, FailuresLeaveNoDescriptor) {
  UniqueFd client;
  EXPECT_EQ(connect_unix_socket(dir_ / "missing.sock", client), ENOENT);
  EXPECT_FALSE(client.valid());

  // A socket file nobody listens on any more.
  const fs::path stale = dir_ / "stale.sock";
  { UniqueFd gone = listen_at_for_socket_test(stale); }
  // Closing a listener does not unlink its file, so the path still exists but refuses connections.
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_EQ(connect_unix_socket(stale, client), ECONNREFUSED);
  EXPECT_FALSE(client.valid());

  // A plain file in the socket's place.
  quillmar::testing::write_file(dir_ / "plain", "x");
  EXPECT_NE(connect_unix_socket(dir_ / "plain", client), 0);

  // The 120 letters exceed the 103-byte limit on their own, wherever the temporary directory is. A
  // path with a NUL byte is reported with the same code.
  const fs::path deep = dir_ / std::string(120, 'd');
  EXPECT_EQ(connect_unix_socket(deep, client), ENAMETOOLONG);
  EXPECT_EQ(connect_unix_socket(fs::path(std::string("/tmp/a\0b", 8)), client), ENAMETOOLONG);
  EXPECT_FALSE(client.valid());

  uid_t peer = 0;
  EXPECT_NE(socket_peer_uid(-1, peer), 0);
  EXPECT_FALSE(socket_peer_is_current_user(-1));
}

using RuntimeDir = TempDirTest;

// An empty path is the refusal. Each bad candidate differs from the good one in one respect, so
// each rule is tested by itself.
TEST_F(RuntimeDir, OnlyAPrivateDirectoryOfThisUserByAbsolutePath) {
  const fs::path good = dir_ / "run";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  // The umask can narrow the mode given to mkdir; chmod sets it exactly.
  ASSERT_EQ(::chmod(good.c_str(), 0700), 0);
  const fs::path shared = dir_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // One group bit is enough to be refused, as is the single read bit for others in 0704 below.
  ASSERT_EQ(::chmod(shared.c_str(), 0710), 0);
  const fs::path readable = dir_ / "readable";
  ASSERT_EQ(::mkdir(readable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(readable.c_str(), 0704), 0);
  const fs::path link = dir_ / "link";
  // Points at the directory that is accepted, so it can only be refused for being a link.
  fs::create_directory_symlink(good, link);
  quillmar::testing::write_file(dir_ / "file", "");
  ASSERT_EQ(::chmod((dir_ / "file").c_str(), 0600), 0);

  EXPECT_EQ(private_runtime_dir_from(good.string()), good);
  EXPECT_EQ(private_runtime_dir_from(""), fs::path());
  EXPECT_EQ(private_runtime_dir_from(shared.string()), fs::path());
  EXPECT_EQ(private_runtime_dir_from(readable.string()), fs::path());
  EXPECT_EQ(private_runtime_dir_from(link.string()), fs::path());
  EXPECT_EQ(private_runtime_dir_from((dir_ / "file").string()), fs::path());
  EXPECT_EQ(private_runtime_dir_from((dir_ / "missing").string()), fs::path());
  // A relative name would change meaning with the working directory.
  const fs::path before = fs::current_path();
  // From here "run" names the accepted directory, which leaves its being relative as the reason
  // for refusal. The working directory belongs to the whole process and is put back afterwards.
  fs::current_path(dir_);
  EXPECT_EQ(private_runtime_dir_from("run"), fs::path());
  fs::current_path(before);
  // Someone else's directory (the root's, where tests do not run as root).
  if (::geteuid() != 0) {
    EXPECT_EQ(private_runtime_dir_from("/root"), fs::path());
  }

  quillmar::testing::ScopedEnv set("XDG_RUNTIME_DIR", good.string());
  EXPECT_EQ(private_runtime_dir(), good);
  quillmar::testing::ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(private_runtime_dir(), fs::path());
}

}  // namespace
}  // namespace quillmar::platform

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

extern char** environ;

namespace quillmar::platform {

std::filesystem::path running_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

int start_detached_program(const std::filesystem::path& program) {
  if (program.native().find('\0') != std::string::npos) return EINVAL;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawnattr_init(&attributes)) return error;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  int error = ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) {
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    // glibc reports a failed exec here as well, not in a child that exits.
    error = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, argv, environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  return error;
}

int hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the lower ones being open.
    int opened;
    while ((opened = ::open("/dev/null", O_RDONLY)) < 0) {
      if (errno != EINTR) return errno;
    }
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int error = errno;
      ::close(opened);
      if (moved < 0) return error;
    }
  }
  return 0;
}

int harden_process() {
#ifdef QUILLMAR_TEST_HOOKS
  if (const char* keep = std::getenv("QUILLMAR_TEST_KEEP_DUMPABLE");
      keep != nullptr && std::strcmp(keep, "1") == 0) {
    return 0;
  }
#endif
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return errno;
  return 0;
}

int harden_child_processes() {
  const std::filesystem::path program = running_executable_path();
  if (program.empty()) return ENOENT;
  const std::string library = (program.parent_path() / "libquillmar-undumpable.so").string();
  // The list is split at colons and spaces.
  if (library.find_first_of(": ") != std::string::npos) return EINVAL;
  if (::access(library.c_str(), R_OK) != 0) return errno;
  std::string list = library;
  if (const char* current = std::getenv("LD_PRELOAD"); current != nullptr && *current != '\0') {
    list += ':';
    list += current;
  }
  if (::setenv("LD_PRELOAD", list.c_str(), 1) != 0) return errno;
  return 0;
}

}  // namespace quillmar::platform

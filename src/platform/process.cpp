/*
 * Starts programs in a session of their own, fills closed standard descriptors, and makes this
 * process and its children undumpable. The two hardening functions record the core limit and
 * LD_PRELOAD they found in file-level variables. user_program_preload, user_program_environment
 * and restore_user_core_limit read these back for programs started for the user, and answer the
 * current state if no hardening took place. No lock guards the variables.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

extern char** environ;

namespace quillmar::platform {

std::filesystem::path running_executable_path() {
  // The error code overload keeps a failed read from throwing. If the file was deleted while
  // running, Linux adds " (deleted)" to the link's text, so the path may name nothing.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

int start_detached_program(const std::filesystem::path& program) {
  // c_str() would end at an embedded NUL, and a different, shorter path would be started.
  if (program.native().find('\0') != std::string::npos) return EINVAL;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawnattr_init(&attributes)) return error;
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  int error = ::posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Each step runs only if the one before succeeded, and all outcomes reach the destroy call
  // below.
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
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(opened);
      if (moved < 0) return error;
    }
  }
  return 0;
}

namespace {

// What harden_process and harden_child_processes found, for the programs
// started for the user.
rlimit g_core_limit_found{RLIM_INFINITY, RLIM_INFINITY};
bool g_core_limit_lowered = false;
// Empty optional: the variable was unset. An empty string: it was set to nothing.
std::optional<std::string> g_preload_found;
// Tells a variable found unset from one never changed, as g_preload_found is empty in both cases.
bool g_preload_changed = false;

// With a space, "/opt/my app/a.so" would be read as "/opt/my" and "app/a.so".
bool listable(std::string_view path) { return path.find_first_of(": ") == std::string_view::npos; }

// A folder only this user may change, created when missing.
int private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat info {};
  // lstat does not follow links, so a link planted under the folder's name fails the directory
  // test.
  if (::lstat(folder.c_str(), &info) != 0) return errno;
  // Any group or other permission bit is refused: mode 0750 leaves 0050 after the mask, so EPERM.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    return EPERM;
  }
  return 0;
}

// A name of `library` that LD_PRELOAD can hold, in `link`: a link to it in a
// private folder under `base`, replaced in one rename. 0 or the errno value.
int listable_link_to(const std::filesystem::path& library, const std::filesystem::path& base,
                     std::string& link) {
  // The user id keeps users who share /tmp out of each other's folder.
  const std::filesystem::path folder = base / ("quillmar-preload-" + std::to_string(::getuid()));
  const std::filesystem::path named = folder / library.filename();
  if (!listable(named.native())) return EINVAL;
  if (const int error = private_folder(folder); error != 0) return error;
  // The process id keeps two processes from staging under one name. A leftover from an earlier
  // process with the same id is removed first, since symlink fails on an existing name.
  const std::filesystem::path staged =
      folder / (".link-" + std::to_string(::getpid()) + "-" + library.filename().native());
  (void)::unlink(staged.c_str());
  if (::symlink(library.c_str(), staged.c_str()) != 0) return errno;
  if (::rename(staged.c_str(), named.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(staged.c_str());
    return error;
  }
  link = named.native();
  return 0;
}

std::filesystem::path private_link_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && listable(runtime)) return runtime;
  return "/tmp";
}

}  // namespace

int harden_process() {
#ifdef QUILLMAR_TEST_HOOKS
  if (const char* keep = std::getenv("QUILLMAR_TEST_KEEP_DUMPABLE");
      keep != nullptr && std::strcmp(keep, "1") == 0) {
    return 0;
  }
#endif
  // This comes first, so the process stays undumpable even if a limit call below fails and its
  // error is returned.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  if (::getrlimit(RLIMIT_CORE, &g_core_limit_found) != 0) return errno;
  const rlimit none{0, g_core_limit_found.rlim_max};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return errno;
  // Set only after the limit really changed; otherwise restore_user_core_limit leaves it alone.
  g_core_limit_lowered = true;
  return 0;
}

int harden_child_processes() {
  const std::filesystem::path program = running_executable_path();
  if (program.empty()) return ENOENT;
  return harden_child_processes(program, private_link_base());
}

int harden_child_processes(const std::filesystem::path& program,
                           const std::filesystem::path& private_base) {
  const std::filesystem::path library = program.parent_path() / "libquillmar-undumpable.so";
  // Checked here because the dynamic loader merely warns about a preload it cannot open and runs
  // the program without it.
  if (::access(library.c_str(), R_OK) != 0) return errno;
  std::string list = library.native();
  if (!listable(list)) {
    std::string link;
    if (const int error = listable_link_to(library, private_base, link); error != 0) return error;
    list = std::move(link);
  }
  const char* current = std::getenv("LD_PRELOAD");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::optional<std::string> found;
  if (current != nullptr) found = current;
  // An unset or empty value adds no colon. Otherwise "/x/a.so" becomes "<library>:/x/a.so", with
  // the library first.
  if (current != nullptr && *current != '\0') {
    list += ':';
    list += current;
  }
  if (::setenv("LD_PRELOAD", list.c_str(), 1) != 0) return errno;
  g_preload_found = std::move(found);
  g_preload_changed = true;
  return 0;
}

const char* user_program_preload() {
  if (!g_preload_changed) return std::getenv("LD_PRELOAD");
  return g_preload_found ? g_preload_found->c_str() : nullptr;
}

std::vector<std::string> user_program_environment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The 11 characters include the equals sign, so a name that merely begins with LD_PRELOAD is
    // kept.
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) variables.emplace_back(*entry);
  }
  if (const char* preload = user_program_preload()) {
    variables.push_back(std::string("LD_PRELOAD=") + preload);
  }
  return variables;
}

void restore_user_core_limit() {
  // Raising the soft limit back needs no privilege, because harden_process left the hard limit as
  // it was.
  if (g_core_limit_lowered) (void)::setrlimit(RLIMIT_CORE, &g_core_limit_found);
}

}  // namespace quillmar::platform

// What the browser host needs of its own process on Linux: where its
// executable lies, starting the desktop application detached, standard
// descriptors that a socket may never take over, and (with the desktop
// application) a process no core file or same-user reader can look into.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmar::platform {

// The running executable, from /proc/self/exe (links resolved, so a copy or
// link elsewhere answers its own place). Empty when it cannot be read.
std::filesystem::path running_executable_path();

// Starts `program` with no argument but its own path as argv[0], with this
// process's environment, working directory and standard streams, in a new
// session (POSIX_SPAWN_SETSID) so that it outlives the caller and its
// terminal. SIGPIPE and the signal mask go back to their defaults. The child
// is never waited for: it is reparented when the caller ends. 0 or the
// errno value (exec failures included).
int start_detached_program(const std::filesystem::path& program);

// Opens /dev/null read-only on each of descriptors 0-2 that is closed, so
// that a socket opened later never gets a standard stream's number; reads
// then see end of file and writes fail, as on the closed descriptor.
// 0 or the errno value.
int hold_closed_standard_streams();

// Keeps secrets in this process's memory out of reach of other processes of
// the same user and of crash files: the process becomes undumpable (no core
// file, no ptrace attach or /proc/<pid>/mem read without privilege) and its
// soft core-file limit goes to 0 (the hard one stays, so that a program
// started for the user gets its limit back; see restore_user_core_limit).
// Test builds leave both as they are when QUILLMAR_TEST_KEEP_DUMPABLE is "1",
// for tests that read the process from outside or need its core.
// 0 or the errno value.
int harden_process();

// The same for the processes this one starts from now on (WebKit's web and
// network processes, which the page's secrets pass through): the kernel makes
// a program dumpable again at execve, so "libquillmar-undumpable.so" beside
// the executable goes first into LD_PRELOAD, and each child turns itself
// undumpable as it loads (and takes the library out of the list again for
// what it starts). LD_PRELOAD splits at colons and spaces: under a folder
// whose path holds one, the list names a link to the library in a folder of
// this user's own (under $XDG_RUNTIME_DIR, else /tmp) that holds neither.
// Called before any other thread runs. 0 or the errno value (ENOENT: no
// library beside the executable, a broken installation; EINVAL: no place
// for the link without a colon or space; EPERM: that folder is not this
// user's alone).
int harden_child_processes();
// The same with the library beside `program` and links made under
// `private_base` (tests).
int harden_child_processes(const std::filesystem::path& program,
                           const std::filesystem::path& private_base);

// LD_PRELOAD as the process found it, for a program started for the user
// (a browser, a terminal): none of the library above. Null when it was unset.
const char* user_program_preload();
// This process's environment with that LD_PRELOAD ("NAME=value" each).
std::vector<std::string> user_program_environment();
// In a forked child about to run a program for the user: the core-file
// limit as the process found it. Async-signal-safe.
void restore_user_core_limit();

}  // namespace quillmar::platform

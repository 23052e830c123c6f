// What the browser host needs of its own process on Linux: where its
// executable lies, starting the desktop application detached, standard
// descriptors that a socket may never take over, and (with the desktop
// application) a process no core file or same-user reader can look into.
#pragma once

#include <filesystem>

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
// core-file limit goes to 0, soft and hard, for the children it starts too.
// Test builds leave both as they are when QUILLMAR_TEST_KEEP_DUMPABLE is "1",
// for tests that read the process from outside or need its core.
// 0 or the errno value.
int harden_process();

// The same for the processes this one starts from now on (WebKit's web and
// network processes, which the page's secrets pass through): the kernel makes
// a program dumpable again at execve, so "libquillmar-undumpable.so" beside
// the executable goes first into LD_PRELOAD, and each child turns itself
// undumpable as it loads (and takes the library out of the list again for
// what it starts). Called before any other thread runs. 0 or the errno value
// (ENOENT: no library beside the executable; EINVAL: a path LD_PRELOAD cannot
// hold).
int harden_child_processes();

}  // namespace quillmar::platform

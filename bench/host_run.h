// Runs the browser host program once, as a browser does: the input frame on
// its standard input, its standard output collected. Shared by the benchmarks
// that time the host.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quillmar::bench {

// Runs `program` once with `args`, `input` on its standard input; gives its
// exit status (-1 when it could not run) and fills `out`.
inline int run_host_program(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, std::string& out) {
  int in[2], from[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  // A frame this small fits the pipe: written before the start.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  ::close(in[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(from[1]);
  out.clear();
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(from[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  }
  ::close(from[0]);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillmar::bench

// A stand-in program run as the window tests run it: its service and control
// ports read from its standard output, and its end when its standard input
// closes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace quillmar::test_support {

class StandInProgram {
 public:
  // Starts `path`, with `argument` when given; started() tells whether both
  // ports were read.
  explicit StandInProgram(const char* path, const char* argument = nullptr) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
    const bool spawned = posix_spawn(&pid_, path, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    if (!spawned) {
      pid_ = -1;
      return;
    }
    started_ = out_ != nullptr && std::fscanf(out_, "%d\n%d", &service_port_, &control_port_) == 2;
  }

  ~StandInProgram() { (void)finish(); }

  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  bool started() const { return started_; }
  int service_port() const { return service_port_; }
  int control_port() const { return control_port_; }

  // Closes its standard input and waits: its exit status, -1 when it did
  // not end normally.
  int finish() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    int status = -1;
    if (pid_ > 0) {
      int raw = 0;
      if (waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) status = WEXITSTATUS(raw);
      pid_ = -1;
    }
    if (out_ != nullptr) {
      std::fclose(out_);
      out_ = nullptr;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  int service_port_ = 0;
  int control_port_ = 0;
  bool started_ = false;
};

}  // namespace quillmar::test_support

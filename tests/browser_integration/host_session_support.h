// The real host program run as a browser runs it: a child process with one
// frame on standard input, in a temporary home and runtime directory of its
// own, reading the bridge token from the real secure store. Shared by the
// suites that run the host binary inside the private keyring session.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/bridge_token.h"
#include "platform/secure_store.h"

extern char** environ;

namespace quillmar::host_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class HostOutput { kPipe, kReaderClosed, kClosed };

struct HostRunRequest {
  std::vector<std::string> args;  // after argv[0]
  std::string input;
  // Standard input stays open until the host ends: a host that waited for
  // more than it was given would be caught by its 30 s wait.
  bool keep_input_open = false;
  HostOutput output = HostOutput::kPipe;
};

struct HostRun {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  Clock::duration took{};
};

// A temporary home and runtime directory for host runs; the bridge token item
// is removed again at the end. Skips outside the keyring session.
class HostSessionTest : public ::testing::Test {
 protected:
  // `prefix` is a short name under /tmp, so socket addresses fit.
  void start_session(const char* prefix, const char* ctest_entry) {
    if (std::getenv("QUILLMAR_NATIVE_HOST_BINARY_TESTS") == nullptr) {
      GTEST_SKIP() << "writes the secure store: runs in the private keyring session of the "
                      "ctest entry "
                   << ctest_entry;
    }
    // Writes to a pipe the host closed must fail here, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    runtime_ = root_ / "run";
    for (const fs::path& dir : {home_, runtime_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
  }
  void TearDown() override {
    if (root_.empty()) return;
    (void)secure_store_delete(kBridgeTokenItem);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  HostRun run(const fs::path& program, const HostRunRequest& request) {
    HostRun result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipes";
      return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (request.output == HostOutput::kClosed) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> args{program.string()};
    args.insert(args.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env_map["HOME"] = home_.string();
    for (const char* xdg : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_map.erase(xdg);
    env_map["XDG_RUNTIME_DIR"] = runtime_.string();
    env_map.erase("QUILLMAR_NATIVE_HOST_BINARY_TESTS");
    std::vector<std::string> env;
    for (const auto& [k, v] : env_map) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "spawn " << program << ": " << std::strerror(spawned);
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return result;
    }
    if (request.output == HostOutput::kReaderClosed) {
      ::close(out[0]);
      out[0] = -1;
    }
    std::thread writer([fd = in[1], &request] {
      std::size_t done = 0;
      while (done < request.input.size()) {
        const ssize_t n = ::write(fd, request.input.data() + done, request.input.size() - done);
        if (n <= 0) break;  // the host stopped reading: that may be right
        done += static_cast<std::size_t>(n);
      }
      if (!request.keep_input_open) ::close(fd);
    });
    std::vector<pollfd> fds;
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    fds.push_back({err[0], POLLIN, 0});
    while (!fds.empty()) {
      if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
      for (std::size_t i = 0; i < fds.size();) {
        if (fds[i].revents == 0) {
          ++i;
          continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (fds[i].fd == err[0] ? result.err : result.out).append(buffer, n);
          ++i;
        } else {
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.took = Clock::now() - start;
    writer.join();
    if (request.keep_input_open) ::close(in[1]);
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // Nothing but the reply may ever be written, in any row.
    EXPECT_EQ(result.err, "") << "standard error of " << program;
    EXPECT_EQ(result.signal, 0);
    return result;
  }

  fs::path root_, home_, runtime_;
};

}  // namespace quillmar::host_test

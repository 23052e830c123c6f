// The real program in its update-apply and smoke-test modes, with a private
// HOME and TMPDIR: what each command line records, where, and what it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/text.h"
#include "file_support.h"

// Starts the built desktop program as a child process with a chosen command line, then checks its
// exit status, its standard output and the files it leaves. The fixture lays out one installation
// for the whole suite; run() turns placeholders into that installation's paths and digest, and
// run_with() spawns the child and collects its output. The directories are shared, so each case
// resets the status files or empties the folders before it starts the program. The environment
// declared here is copied into the child, apart from HOME and TMPDIR.
extern char** environ;

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Prints one line on the standard output it inherits, so that the run's
// output shows whether (and with how many arguments) it was started.
constexpr std::string_view kMarkerScript = "#!/bin/sh\necho \"started with $# arguments\"\n";
// Compared with the whole output, so a second start of the script, or a start with an argument,
// fails the check.
constexpr std::string_view kStarted = "started with 0 arguments\n";

struct RunOutcome {
  // Stays -1 when the pipe or the spawn fails, so a run that never happened cannot pass for exit
  // status 0.
  int exit_status = -1;
  // Everything written to standard output until the last holder of the pipe
  // closed it: the program and anything it started.
  std::string output;
};

// The program under `path` with `args` (argv[0] included), HOME and TMPDIR
// replaced.
RunOutcome run_with(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& home, const fs::path& tmp) {
  // These strings own the text that envp points into, so they must live until the spawn call has
  // returned.
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The inherited entries are dropped before the new ones are added; with two HOME entries it
    // would be open which one the child sees.
    if (text.rfind("HOME=", 0) == 0 || text.rfind("TMPDIR=", 0) == 0) continue;
    env_texts.emplace_back(text);
  }
  env_texts.push_back("HOME=" + home.string());
  env_texts.push_back("TMPDIR=" + tmp.string());
  std::vector<char*> envp;
  // Pointers are taken only once env_texts has stopped growing. A reallocation moves short strings
  // together with their characters and would leave earlier pointers dangling.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // A modifiable copy, because posix_spawn takes char* and the strings in args are const.
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  // Both arrays need a null pointer at the end; the spawn call gets no count.
  argv.push_back(nullptr);

  RunOutcome outcome;
  int pipe_fds[2];
  // With O_CLOEXEC both pipe descriptors close when the child's program starts. The duplicate made
  // on descriptor 1 does not inherit the flag, so standard output stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t child = 0;
  // posix_spawn returns the error number itself, and 0 means the child exists. Only then is there
  // a process to read from and wait for.
  const int spawned =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[512];
    // The parent has closed its own write end by now. If it were still open, read would never
    // report the end of the output and this loop would hang.
    for (;;) {
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      // A read can return fewer bytes than the buffer holds, so only the received count is
      // appended. An interrupted read is tried again; end of file or another error ends the loop.
      if (got > 0) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit. An
    // interrupted wait is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way a shell does it, for example 128 + 9 = 137 for
    // SIGKILL, so it cannot be mistaken for exit status 0.
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(pipe_fds[0]);
  return outcome;
}

// The same bytes under another name: a hard link where the file system
// allows one (the program is large), else a copy. Never a symbolic link,
// which /proc/self/exe would resolve back to the build.
void place_program(const fs::path& from, const fs::path& to) {
  // The error_code overload keeps a refused link from throwing, which leaves room for the copy.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // A successful copy clears ec, so the assertion below judges the last attempt and not the failed
  // link.
  if (ec) fs::copy_file(from, to, ec);
  ASSERT_FALSE(ec) << ec.message();
}

void write_marker(const fs::path& path) {
  write_file(path, kMarkerScript);
  // Sets mode 0750. Without the execute bits the script could not be started and a row expecting
  // its line would fail.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// One installation shared by the rows:
//   <root>/app/App.exe                      the target (a marker script)
//   <root>/app/QuillmarData/updates/        the update file, under two names
//   <root>/other/App.exe                    a target of another installation
class UpdateApply : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. GoogleTest makes a new fixture object for each
  // test, so what is built here is kept in static pointers.
  static void SetUpTestSuite() {
    // The leading :: is needed: inside this namespace plain testing means quillmar::testing, which
    // has the support functions.
    root_ = new fs::path(make_temp_dir(::testing::TempDir()));
    const fs::path updates = *root_ / "app" / "QuillmarData" / "updates";
    fs::create_directories(updates);
    fs::create_directories(*root_ / "other");
    fs::create_directories(*root_ / "home");
    // Scripts stand in for the targets, so starting one shows up as a line of output. Both print
    // the same line, so the output does not tell which of them ran.
    write_marker(*root_ / "app" / "App.exe");
    write_marker(*root_ / "other" / "App.exe");
    // One name lacks .exe and the other has it. The bytes are the same, so a row can differ in the
    // update file's name alone while the digest still matches.
    place_program(QUILLMAR_DESKTOP_BINARY, updates / "corvantel-vault");
    place_program(QUILLMAR_DESKTOP_BINARY, updates / "Quillmar.exe");
    // Taken from the build, and valid for both placed files because they hold the same bytes.
    digest_ = new std::string(sha256_hex(read_file(QUILLMAR_DESKTOP_BINARY)));
  }
  static void TearDownTestSuite() {
    // With an error_code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
    delete digest_;
  }

  static fs::path app() { return *root_ / "app"; }
  static fs::path data_updates() { return app() / "QuillmarData" / "updates"; }
  static fs::path tmp() { return *root_ / "tmp"; }
  // Lies under the TMPDIR given to the child. Rows whose command line is refused before its data
  // root is used expect their message here.
  static fs::path fallback_updates() { return tmp() / "QuillmarData" / "updates"; }

  // Fresh temporary directory and status files: a leftover success in both
  // places, which the root written to must lose.
  static void reset_status_files() {
    // The whole temporary directory can be thrown away. The data folder cannot, because it holds
    // the placed programs, so its two status files are handled one by one below.
    fs::remove_all(tmp());
    fs::create_directories(fallback_updates());
    // Narrows the folder to mode 0700 whatever the umask was. A fallback folder that others may
    // enter is refused, as a later test shows, and the rows would then find no message.
    fs::permissions(tmp() / "QuillmarData", fs::perms::owner_all);
    write_file(fallback_updates() / "update-status.txt", "updated");
    std::error_code ec;
    fs::remove(data_updates() / "update-error.txt", ec);
    write_file(data_updates() / "update-status.txt", "updated");
  }

  // All placeholders but {root} must be the entire argument. {root} is a prefix:
  // "{root}/other/App.exe" becomes the root path followed by "/other/App.exe". Other text passes
  // through unchanged.
  static std::string expand(const std::string& arg) {
    if (arg == "{target}") return (app() / "App.exe").string();
    if (arg == "{data}") return (app() / "QuillmarData").string();
    if (arg == "{sha}") return *digest_;
    if (arg == "{SHA}") return ascii_uppercase(*digest_);
    const std::string root_marker = "{root}";
    if (arg.rfind(root_marker, 0) == 0) return root_->string() + arg.substr(root_marker.size());
    return arg;
  }

  // Changes the letters a to z only; the digits of a digest stay as they are.
  static std::string ascii_uppercase(std::string text) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  }

  static RunOutcome run(const fs::path& program, const std::vector<std::string>& args) {
    // The program's path goes in as argv[0] without expansion, so callers pass only the arguments
    // after it.
    std::vector<std::string> argv = {program.string()};
    for (const auto& arg : args) argv.push_back(expand(arg));
    return run_with(program, argv, *root_ / "home", tmp());
  }

  static fs::path* root_;
  static std::string* digest_;
};

fs::path* UpdateApply::root_ = nullptr;
std::string* UpdateApply::digest_ = nullptr;

// Each row ends with exit status 0, even when refused, and the outcome is read from the error
// file. In this table the rows that record in the data folder are also the ones where a target is
// started.
TEST_F(UpdateApply, EveryRunRecordsItsFailureAndNeverReplacesTheTarget) {
  enum class Program { kBuild, kUpdatesNoExtension, kUpdatesExe };
  enum class Root { kFallback, kData, kElsewhere };
  struct Row {
    const char* name;
    Program program;
    std::vector<std::string> args;
    Root root;
    std::string message;
    bool started;
  };
  const std::string apply = "--quillmar-apply-update";
  // Builds a complete command line in one fixed order. Placeholders stay as text here and are
  // expanded by run().
  auto options = [&](std::string target, std::string pid, std::string sha,
                     std::string data) -> std::vector<std::string> {
    return {apply, "--target", target, "--pid", pid, "--sha256", sha, "--data-root", data};
  };
  // Has the right length, 63 + 1 = 64, so only the letter outside the hexadecimal digits can cause
  // the refusal.
  const std::string bad_g = std::string(63, 'a') + "g";
  // Accepted process numbers show by getting further: "+42" and 4294967295, the largest 32-bit
  // value, fail only at the location of the running program, while 4294967296 is refused as a
  // number. The fully consistent rows also end in a refusal, so no row replaces the target.
  const std::vector<Row> rows = {
      {"the switch alone", Program::kBuild, {apply}, Root::kFallback, "更新目标路径缺失", false},
      {"--target as the last argument",
       Program::kBuild,
       {apply, "--pid", "1", "--sha256", "{sha}", "--data-root", "{data}", "--target"},
       Root::kFallback,
       "更新目标路径缺失",
       false},
      {"--target --pid 12: the target is the text --pid",
       Program::kBuild,
       {apply, "--target", "--pid", "12", "--sha256", "{sha}", "--data-root", "{data}"},
       Root::kFallback,
       "更新程序路径无效",
       false},
      {"pid +42", Program::kBuild, options("{target}", "+42", "{sha}", "{data}"), Root::kData,
       "更新助手位置无效", true},
      {"pid 4294967295", Program::kBuild, options("{target}", "4294967295", "{sha}", "{data}"),
       Root::kData, "更新助手位置无效", true},
      {"pid -1", Program::kBuild, options("{target}", "-1", "{sha}", "{data}"), Root::kFallback,
       "旧进程编号无效", false},
      {"pid 4294967296", Program::kBuild, options("{target}", "4294967296", "{sha}", "{data}"),
       Root::kFallback, "旧进程编号无效", false},
      {"pid 12a", Program::kBuild, options("{target}", "12a", "{sha}", "{data}"), Root::kFallback,
       "旧进程编号无效", false},
      {"pid empty", Program::kBuild, options("{target}", "", "{sha}", "{data}"), Root::kFallback,
       "旧进程编号无效", false},
      {"pid ++1", Program::kBuild, options("{target}", "++1", "{sha}", "{data}"), Root::kFallback,
       "旧进程编号无效", false},
      {"no checksum",
       Program::kBuild,
       {apply, "--target", "{target}", "--pid", "1", "--data-root", "{data}"},
       Root::kFallback,
       "更新校验值缺失",
       false},
      {"no data root",
       Program::kBuild,
       {apply, "--target", "{target}", "--pid", "1", "--sha256", "{sha}"},
       Root::kFallback,
       "更新数据目录缺失",
       false},
      {"a target without .exe", Program::kBuild, options("{root}/app/App", "1", "{sha}", "{data}"),
       Root::kFallback, "更新程序路径无效", false},
      {"a checksum of 63 digits", Program::kBuild,
       options("{target}", "1", std::string(63, 'a'), "{data}"), Root::kFallback, "更新校验值无效",
       false},
      {"a checksum with a g", Program::kBuild, options("{target}", "1", bad_g, "{data}"),
       Root::kFallback, "更新校验值无效", false},
      {"the running program outside <data root>/updates", Program::kBuild,
       options("{target}", "1", "{sha}", "{data}"), Root::kData, "更新助手位置无效", true},
      {"App.EXE with a data root ending in a separator", Program::kBuild,
       options("{root}/opt/app/App.EXE", "1", "{sha}", "{root}/opt/app/QuillmarData/"),
       Root::kElsewhere, "更新助手位置无效", false},
      {"a target of another installation", Program::kUpdatesExe,
       options("{root}/other/App.exe", "1", "{sha}", "{data}"), Root::kData,
       "更新目标不属于当前 Quillmar 目录", true},
      {"a digest that does not match", Program::kUpdatesExe,
       options("{target}", "1", std::string(64, '0'), "{data}"), Root::kData, "更新文件校验失败",
       true},
      {"consistent, the update file without .exe", Program::kUpdatesNoExtension,
       options("{target}", "1", "{sha}", "{data}"), Root::kData, "更新程序路径无效", true},
      {"consistent, an uppercase digest", Program::kUpdatesExe,
       options("{target}", "1", "{SHA}", "{data}"), Root::kData,
       "当前系统不支持 Windows 更新签名验证", true},
      {"consistent, paths with . and doubled separators, the smoke flag",
       Program::kUpdatesExe,
       {"--quillmar-update-smoke", apply, "--data-root", "{root}/app//./QuillmarData/", "--target",
        "{root}/app/./App.exe", "--sha256", "{sha}", "--pid", "7"},
       Root::kData,
       "当前系统不支持 Windows 更新签名验证",
       true},
  };
  // Read once before the loop, so a change made by any row shows in that row and in the ones after
  // it.
  const std::string target_before = read_file(app() / "App.exe");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_status_files();
    // The build runs from its own folder, outside the data root's updates folder, so even
    // well-formed options stop at the location check. Rows that test later checks must run one of
    // the placed files.
    const fs::path program = row.program == Program::kBuild ? fs::path(QUILLMAR_DESKTOP_BINARY)
                             : row.program == Program::kUpdatesExe
                                 ? data_updates() / "Quillmar.exe"
                                 : data_updates() / "corvantel-vault";
    const RunOutcome outcome = run(program, row.args);
    EXPECT_EQ(outcome.exit_status, 0);
    // A row without a start must print nothing at all, not merely lack the marker line.
    EXPECT_EQ(outcome.output, row.started ? std::string(kStarted) : std::string());
    // The fixture never creates the opt folder, so finding the message there also shows that the
    // run made the missing directories.
    const fs::path used = row.root == Root::kFallback ? fallback_updates()
                          : row.root == Root::kData   ? data_updates()
                                                      : *root_ / "opt/app/QuillmarData/updates";
    EXPECT_EQ(read_file(used / "update-error.txt"), row.message);
    // reset_status_files() left "updated" in this place for the fallback and data roots; an old
    // success must not survive beside a new failure.
    EXPECT_FALSE(fs::exists(used / "update-status.txt"));
    // The other root is left alone.
    if (row.root != Root::kFallback) {
      // Reached by the data and elsewhere rows: the fallback keeps its old success and gains no
      // error file.
      EXPECT_FALSE(fs::exists(fallback_updates() / "update-error.txt"));
      EXPECT_TRUE(fs::exists(fallback_updates() / "update-status.txt"));
    }
    // Reached by the fallback and elsewhere rows. An elsewhere row passes through both blocks, so
    // neither of the prepared folders may change.
    if (row.root != Root::kData) {
      EXPECT_FALSE(fs::exists(data_updates() / "update-error.txt"));
      EXPECT_TRUE(fs::exists(data_updates() / "update-status.txt"));
    }
    EXPECT_EQ(read_file(app() / "App.exe"), target_before);
    // The backup name that belongs to App.exe; its absence shows that the target was not moved
    // aside either.
    EXPECT_FALSE(fs::exists(app() / "App.quillmar.old"));
  }
}

TEST_F(UpdateApply, SmokeExitEndsAtOnceUnlessTheApplyRunIsAsked) {
  const fs::path program = QUILLMAR_DESKTOP_BINARY;
  // The switch counts at any position: alone, where it would be the value of --target, and even as
  // argv[0]. run_with() takes the program's path separately, so the last line can leave the
  // program name out.
  const std::vector<std::vector<std::string>> smoke_lines = {
      {program.string(), "--quillmar-update-smoke-exit"},
      {program.string(), "--target", "--quillmar-update-smoke-exit", "later"},
      {"--quillmar-update-smoke-exit"},
  };
  for (const auto& argv : smoke_lines) {
    SCOPED_TRACE(argv.back());
    // Both folders are emptied and made again for each line, so that is_empty below proves the run
    // wrote nothing. They have to exist, since is_empty fails on a missing path.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::remove_all(*root_ / "home");
    fs::create_directories(*root_ / "home");
    const RunOutcome outcome = run_with(program, argv, *root_ / "home", tmp());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_TRUE(fs::is_empty(*root_ / "home"));
  }
  reset_status_files();
  // With both switches the apply run wins: it goes on to record the missing target, although the
  // exit switch comes first.
  const RunOutcome both = run(program, {"--quillmar-update-smoke-exit", "--quillmar-apply-update"});
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(read_file(fallback_updates() / "update-error.txt"), "更新目标路径缺失");
}

TEST_F(UpdateApply, TheFallbackIsPrivateAndNoLinkIsFollowed) {
  const fs::path program = QUILLMAR_DESKTOP_BINARY;
  const fs::path victim = *root_ / "victim";
  const fs::path fallback = tmp() / "QuillmarData";
  struct Case {
    const char* name;
    // Prepares the temporary directory; `victim` must stay as it is.
    void (*plant)(const fs::path& fallback, const fs::path& victim);
    // Whether the run is to leave its message in the fallback folder.
    bool written;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer; both paths
  // therefore arrive as parameters.
  const std::vector<Case> cases = {
      {"nothing there: created with mode 0700", [](const fs::path&, const fs::path&) {}, true},
      {"a link at the folder's place",
       [](const fs::path& fallback, const fs::path& victim) {
         // Through this link the error file's path leads to the victim's existing file, so a run
         // that followed it would overwrite "precious".
         fs::create_symlink(victim, fallback);
       },
       false},
      {"a link at the error file's place",
       [](const fs::path& fallback, const fs::path& victim) {
         fs::create_directories(fallback / "updates");
         // The folder itself meets the mode rule, which leaves the link at the file's place as the
         // only reason to refuse.
         fs::permissions(fallback, fs::perms::owner_all);
         fs::create_symlink(victim / "updates" / "update-error.txt",
                            fallback / "updates" / "update-error.txt");
       },
       false},
      {"a folder others may enter",
       [](const fs::path& fallback, const fs::path&) {
         fs::create_directories(fallback);
         // Mode 0707: the owner's rights are complete, and the rights of others are what is wrong.
         fs::permissions(fallback, fs::perms::owner_all | fs::perms::others_all);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link left by the previous case without touching what it points to.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::remove_all(victim);
    fs::create_directories(victim / "updates");
    write_file(victim / "updates" / "update-error.txt", "precious");
    c.plant(fallback, victim);
    // With no data root on the command line, the fallback is the place for the message.
    const RunOutcome outcome = run(program, {"--quillmar-apply-update"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(read_file(victim / "updates" / "update-error.txt"), "precious");
    if (c.written) {
      EXPECT_EQ(mode_of(fallback), 0700u);
      EXPECT_EQ(read_file(fallback / "updates" / "update-error.txt"), "更新目标路径缺失");
    } else if (!fs::is_symlink(fs::symlink_status(fallback))) {
      EXPECT_FALSE(
          fs::is_regular_file(fs::symlink_status(fallback / "updates" / "update-error.txt")));
    }
  }
}

}  // namespace
}  // namespace quillmar

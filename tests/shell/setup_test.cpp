/*
 * Checks start-up, the tray, the emergency lock and the program's entry against a fake desktop
 * shell, reading back the windows, tray icons, events and exit code that reached it. The AppSetup
 * tests call the application's handlers directly; the Program tests go through the entry functions
 * with a factory that makes the fake shell on demand. Where work is handed to other threads, a
 * test waits for the workers before its final look at the events, and first releases any thread it
 * holds.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/local_authentication.h"
#include "shell/program.h"
#include "shell_fixture.h"
#include "unlock/biometric.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// The mask keeps the setuid, setgid and sticky bits too, so expecting 0700 also demands that those
// are clear. A path that cannot be read gives 0, which fails the comparisons with 0700 and 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

using AppSetup = ShellFixture;

TEST_F(AppSetup, MakesPrivateDirectoriesThenWindowTrayAndShowsTheWindow) {
  const AppPaths& paths = app_->options().paths;
  fs::create_directories(paths.data_dir / "vaults");
  // The file exists before setup and is readable by others, so the 0600 expected below has to come
  // from setup tightening what it finds.
  std::ofstream(paths.data_dir / "vaults" / "a.vault") << "x";
  ::chmod((paths.data_dir / "vaults" / "a.vault").c_str(), 0644);

  ASSERT_TRUE(app_->on_setup());
  // The data and vaults directories were made above with whatever mode the umask left, so 0700
  // must be applied to existing directories as well as new ones.
  for (const auto& dir :
       {paths.data_dir, paths.cache_dir, paths.cache_dir / "webview", paths.data_dir / "config",
        paths.data_dir / "vaults", paths.data_dir / "workdb", paths.logs_dir}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(paths.data_dir / "vaults" / "a.vault"), 0600u);
  // Nothing of the browser integration existed, so nothing is made for it.
  EXPECT_FALSE(fs::exists(paths.data_dir / "browser-integration"));

  // Compared as a whole, so an extra, missing or reordered shell call fails. Always-on-top goes on
  // before the focus and off after it, which leaves the window an ordinary one in the end.
  const std::vector<std::string> want = {
      "create_window main",     "create_tray_icon main-tray", "show_window main",
      "unminimize_window main", "set_skip_taskbar main off",  "set_always_on_top main on",
      "focus_window main",      "set_always_on_top main off",
  };
  EXPECT_EQ(shell_.journal(), want);
  const auto& window = shell_.windows.at("main").spec;
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Quillmar");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 760);
  EXPECT_EQ(window.min_width, 920);
  EXPECT_EQ(window.min_height, 640);
  EXPECT_FALSE(window.devtools);
  EXPECT_EQ(window.data_directory, (paths.cache_dir / "webview").string());

  const auto& tray = shell_.trays.at(0)->spec;
  EXPECT_EQ(tray.tooltip, "Quillmar - 已锁定或暂无到期提醒");
  // An assertion, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(tray.items.size(), 3u);
  // The ids are the strings on_tray_menu receives in the tests below; the labels are only what the
  // user reads.
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].label, "显示保险箱");
  EXPECT_EQ(tray.items[1].id, "emergency-lock");
  EXPECT_EQ(tray.items[1].label, "紧急锁定（⌘⇧L）");
  EXPECT_EQ(tray.items[2].id, "quit");
  EXPECT_EQ(tray.items[2].label, "退出");
  // One star opens the lock's result, the next reaches the stored icon, which must not be empty.
  EXPECT_TRUE(**app_->tray.icon.lock());
}

TEST_F(AppSetup, AFailedDirectoryEndsSetupBeforeWindowAndTray) {
  const AppPaths& paths = app_->options().paths;
  fs::create_directories(paths.data_dir);
  // A plain file sits where a directory has to go, so making the directories fails without any
  // help from the fake shell.
  std::ofstream(paths.data_dir / "vaults") << "not a directory";
  EXPECT_FALSE(app_->on_setup());
  EXPECT_TRUE(app_->setup_failed());
  EXPECT_TRUE(shell_.windows.empty());
  EXPECT_TRUE(shell_.trays.empty());
  EXPECT_EQ(shell_.exit_code, 101);
}

TEST_F(AppSetup, AFailedWindowEndsSetup) {
  // Names the shell call that is to fail. The tray is made after the window, so none may exist
  // afterwards.
  shell_.failing.insert("create_window");
  EXPECT_FALSE(app_->on_setup());
  EXPECT_TRUE(shell_.trays.empty());
}

TEST_F(AppSetup, RegistrationAloneMakesTheBrowserFolderPrivateAndWritesNoManifest) {
  const AppPaths& paths = app_->options().paths;
  // Unlike in the first test the folder is already there, so setup has something to tighten: 0777
  // must become 0700.
  fs::create_directories(paths.data_dir / "browser-integration");
  std::ofstream(paths.data_dir / "browser-integration" / "registration.json") << "{}";
  ::chmod((paths.data_dir / "browser-integration").c_str(), 0777);
  ASSERT_TRUE(app_->on_setup());
  EXPECT_EQ(mode_of(paths.data_dir / "browser-integration"), 0700u);
  EXPECT_FALSE(fs::exists(native_host_manifest_path(paths.browser, "chrome")));
}

TEST_F(AppSetup, ShowMainWindowRecreatesAMissingWindow) {
  app_->show_main_window();
  EXPECT_TRUE(shell_.windows.at("main").visible);
  // Plays a window that is gone. at() throws on a missing key, so the next check also proves that
  // a second launch made a new one.
  shell_.windows.clear();
  app_->on_second_instance({"--x"}, "/");
  EXPECT_TRUE(shell_.windows.at("main").visible);
}

TEST_F(AppSetup, TrayMenuAndIconEvents) {
  // Any click other than the left release must not even create the window.
  app_->on_tray_icon(TrayClick::other);
  EXPECT_TRUE(shell_.windows.empty());
  app_->on_tray_icon(TrayClick::left_release);
  EXPECT_TRUE(shell_.windows.at("main").visible);
  (void)shell_.hide_window("main");
  app_->on_tray_menu("show");
  EXPECT_TRUE(shell_.windows.at("main").visible);
  // An id no item has is ignored; in particular it must not end the program.
  app_->on_tray_menu("unknown");
  EXPECT_FALSE(shell_.exit_code.has_value());
  app_->on_tray_menu("quit");
  EXPECT_EQ(shell_.exit_code, 0);
}

TEST_F(AppSetup, EmergencyLockFromShortcutAndTray) {
  // Plays a running scan: begin() hands out the flag that must read true once the lock has run.
  auto flag = app_->health.begin();
  ASSERT_TRUE(flag);
  Shortcut shortcut = *parse_shortcut("command+shift+l");
  app_->on_global_shortcut(shortcut, false);  // release: nothing
  EXPECT_TRUE(shell_.events().empty());
  // One modifier more than the lock's shortcut: a near match must not lock.
  Shortcut other = *parse_shortcut("command+shift+alt+l");
  app_->on_global_shortcut(other, true);
  EXPECT_TRUE(shell_.events().empty());
  app_->on_global_shortcut(shortcut, true);
  // The lock runs away from the calling thread, so the flag and the events are settled only after
  // this wait.
  app_->wait_for_workers();
  EXPECT_TRUE((*flag)->load());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"quillmar://emergency-lock", "null"}};
  EXPECT_EQ(shell_.events(), want);
  EXPECT_TRUE(shell_.windows.empty());  // the window is left alone
  app_->on_tray_menu("emergency-lock");
  app_->wait_for_workers();
  EXPECT_EQ(shell_.events().size(), 2u);
}

// A command waiting on the network holds the session; the shortcut and the
// tray item still return at once, and the lock follows when it lets go.
TEST_F(AppSetup, EmergencyLockNeverWaitsOnTheWindowsThread) {
  // The command thread borrows both promises by reference, so it has to finish before this test
  // returns.
  std::promise<void> holding;
  std::promise<void> release;
  app_->run_in_command_thread([&] {
    auto session = app_->vault.session.lock();
    holding.set_value();
    release.get_future().wait();
  });
  // Without this wait the shortcut could come before the session is held, and the test would prove
  // nothing.
  holding.get_future().wait();
  // Pressed from a thread of its own, so that a handler that blocks shows up as a timeout below
  // instead of hanging the test here.
  auto pressed = std::async(std::launch::async, [&] {
    app_->on_global_shortcut(*parse_shortcut("command+shift+l"), true);
    app_->on_tray_menu("emergency-lock");
  });
  const bool returned = pressed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Not an assertion: returning early would skip the release, and the destructor of `pressed`
  // would then wait for a thread that is itself stuck on the session.
  EXPECT_TRUE(returned) << "the window's thread waited for the session";
  // The session is still held, so neither lock can have been carried out yet.
  EXPECT_TRUE(shell_.events().empty());
  release.set_value();
  pressed.wait();
  app_->wait_for_workers();
  // One event for the shortcut and one for the tray item: the two requests are not merged.
  EXPECT_EQ(shell_.events().size(), 2u);
}

// Long background work (a scan, a sync) may fill every worker; the lock
// does not queue behind it.
TEST_F(AppSetup, EmergencyLockDoesNotQueueBehindBusyWorkers) {
  std::promise<void> release;
  // A future can be taken from a promise only once; the shared copy lets a single set_value free
  // every worker.
  const std::shared_future<void> released = release.get_future().share();
  // Exactly one blocker for each worker. A lock queued in the same pool would be the next task in
  // line and could not start before the release.
  for (std::size_t i = 0; i < app_->options().worker_threads; ++i) {
    app_->run_in_worker([released] { released.wait(); });
  }
  app_->on_global_shortcut(*parse_shortcut("command+shift+l"), true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because wait_for_workers would sit behind the blocked workers, which are freed only
  // further down.
  while (shell_.events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read before the release, so a lock that got its turn only afterwards does not count.
  const bool locked = !shell_.events().empty();
  EXPECT_TRUE(locked) << "the lock waited for the workers";
  release.set_value();
  app_->wait_for_workers();
  EXPECT_EQ(shell_.events().size(), 1u);
}

TEST(Shortcut, Parsing) {
  auto parsed = parse_shortcut("command+shift+l");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->super);
  EXPECT_TRUE(parsed->shift);
  EXPECT_FALSE(parsed->control);
  EXPECT_EQ(parsed->key, 'l');
  // Each breaks another rule: no text, no key after the last plus, a modifier in the key's place,
  // a key of two characters, an unknown modifier.
  for (auto bad : {"", "command+", "command+shift", "command+shift+ll", "hyper+l"}) {
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
  }
}

// ---- program entry and exit codes -------------------------------------------

struct FakeFactory : DesktopShellFactory {
  // Copies the settings into the new shell, so a test must fill them in before the run. The
  // identifier is noted first and is therefore known even when creation fails.
  Result<std::unique_ptr<DesktopShell>> create(const AppContext& context, int, char**) override {
    identifier = context.identifier;
    if (fail_create) return fail("no display");
    auto made = std::make_unique<FakeDesktopShell>();
    made->second_instance = second_instance;
    made->failing = failing;
    made->script = script;
    shell = made.get();
    return std::unique_ptr<DesktopShell>(std::move(made));
  }
  bool fail_create = false;
  bool second_instance = false;
  std::set<std::string> failing;
  // Receives the run's handlers, which lets a test act as the user, for example by choosing quit.
  std::function<void(DesktopShellHandlers&)> script;
  std::string identifier;
  // Null until a shell is made. The caller of create() owns the shell, so after a run only compare
  // this with null.
  FakeDesktopShell* shell = nullptr;
};

class Program : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart; the removal clears what an
  // aborted run with the same id left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillmar-program-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The pointers lead into `args`, taken by value and so alive until the run returns. The closing
  // null follows the convention for argv and is not counted in argc.
  int run(std::vector<std::string> args, ProgramModes modes) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_program(static_cast<int>(args.size()), argv.data(), factory_, nullptr, modes,
                       [this] { return AppOptions{temp_app_paths(root_)}; });
  }
  // The array is kept in a member and `args` belongs to the caller, so pointers the modes may hold
  // outlast this call. The next call overwrites the array.
  ProgramModes modes_for(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    stored_argv_ = argv;
    return default_program_modes(static_cast<int>(args.size()), stored_argv_.data());
  }

  fs::path root_;
  FakeFactory factory_;
  std::vector<char*> stored_argv_;
};

TEST_F(Program, NormalRunEndsWithTheLoopsCode) {
  std::vector<std::string> args = {"/opt/quillmar/corvantel-vault"};
  factory_.script = [](DesktopShellHandlers& handlers) { handlers.on_tray_menu("quit"); };
  EXPECT_EQ(run(args, modes_for(args)), 0);
  EXPECT_EQ(factory_.identifier, "com.quillmar.vault");
  ASSERT_NE(factory_.shell, nullptr);
}

TEST_F(Program, SecondLaunchEndsWithZeroWithoutSetup) {
  std::vector<std::string> args = {"corvantel-vault"};
  factory_.second_instance = true;
  EXPECT_EQ(run(args, modes_for(args)), 0);
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(Program, AbortedStartUpsEndWith101) {
  std::vector<std::string> args = {"corvantel-vault"};
  factory_.fail_create = true;
  EXPECT_EQ(run(args, modes_for(args)), 101);
  // Reset, or the failing factory would hide the tray failure. Each assignment to `failing`
  // replaces the set, so one call fails per run.
  factory_.fail_create = false;
  factory_.failing = {"create_tray_icon"};
  EXPECT_EQ(run(args, modes_for(args)), 101);
  factory_.failing = {"register_global_shortcut"};
  EXPECT_EQ(run(args, modes_for(args)), 101);
}

TEST_F(Program, ConfigurationFailureEndsWith101BeforeAnyShell) {
  FakeFactory factory;
  // Enters one level lower than run(), where the context builder can be swapped. Its failure must
  // end the run before the factory is asked for anything.
  EXPECT_EQ(run_desktop_app(0, nullptr, factory, nullptr, AppOptions{temp_app_paths(root_)},
                            [](const EmbeddedAssets*) -> Result<AppContext> {
                              return build_app_context_from(nullptr, "0.1", "http://localhost/");
                            }),
            101);
  EXPECT_EQ(factory.shell, nullptr);
}

#ifdef QUILLMAR_TEST_HOOKS
TEST_F(Program, TheOwnerConfirmationScriptAnswersThePromptsOfTheRun) {
  struct Case {
    std::string option;
    std::string outcome;  // "" for success
  };
  for (const Case& c :
       {Case{"--test-owner-confirmation=allow", ""},
        Case{"--test-owner-confirmation=refuse:-1", "touch_id_authentication_failed"},
        Case{"--test-owner-confirmation=refuse:-2", "touch_id_canceled"}}) {
    std::vector<std::string> args = {"corvantel-vault", c.option};
    std::optional<Status> during;
    factory_.script = [&](DesktopShellHandlers& handlers) {
      // Asked from inside the run, because the scripted answer holds only that long.
      during = evaluate_local_authentication("授权此设备", platform::kPolicyDeviceOwner);
      handlers.on_tray_menu("quit");
    };
    EXPECT_EQ(run(args, modes_for(args)), 0) << c.option;
    ASSERT_TRUE(during) << c.option;
    EXPECT_EQ(during->has_value() ? "" : during->error(), c.outcome) << c.option;
    // Compares addresses: the system authenticator is back after each run, so no case leaks into
    // the next.
    EXPECT_EQ(&platform::current_local_authenticator(), &platform::system_local_authenticator());
  }
}

TEST_F(Program, AMalformedOwnerConfirmationScriptEndsStartUpBeforeAnyShell) {
  std::vector<std::string> args = {"corvantel-vault", "--test-owner-confirmation=maybe"};
  EXPECT_EQ(run(args, modes_for(args)), 101);
  EXPECT_EQ(factory_.shell, nullptr);
}
#endif

TEST_F(Program, HostModeAndSmokeTest) {
  std::vector<std::string> host = {"/usr/lib/quillmar/quillmar-browser-host.bin",
                                   "--quillmar-update-smoke-exit"};
  ProgramModes modes = modes_for(host);
  EXPECT_TRUE(modes.is_native_host_process());
  // The real exchange, which refuses the flag as the caller's origin before
  // it reads anything, and never the smoke test.
  EXPECT_EQ(run(host, modes), 1);
  modes.run_native_host = [] { return Status(); };
  EXPECT_EQ(run(host, modes), 0);
  EXPECT_EQ(factory_.shell, nullptr);

  // Ends in the host's name but has more before it, so a suffix or substring match would wrongly
  // accept it.
  std::vector<std::string> near = {"/usr/lib/quillmar/my-quillmar-browser-host"};
  EXPECT_FALSE(modes_for(near).is_native_host_process());

  std::vector<std::string> smoke = {"corvantel-vault", "--quillmar-update-smoke-exit"};
  bool cleanup = false;
  ProgramModes smoke_modes = modes_for(smoke);
  // A smoke run has to end before the clean-up is scheduled, so this must stay uncalled.
  smoke_modes.schedule_update_cleanup = [&cleanup] { cleanup = true; };
  EXPECT_EQ(run(smoke, smoke_modes), 0);
  EXPECT_FALSE(cleanup);
  EXPECT_EQ(factory_.shell, nullptr);

  // The update-apply mode runs first and the smoke flag is never looked at.
  bool smoke_checked = false;
  smoke_modes.run_update_helper_if_requested = [] { return true; };
  // The assignment both records the call and yields true.
  smoke_modes.exit_update_smoke_if_requested = [&smoke_checked] { return smoke_checked = true; };
  EXPECT_EQ(run(smoke, smoke_modes), 0);
  EXPECT_FALSE(smoke_checked);
}

}  // namespace
}  // namespace quillmar::testing

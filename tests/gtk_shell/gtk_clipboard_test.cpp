// The real GTK shell's clipboard as the browser bridge uses it, from other
// threads while the window's thread or the command thread is busy. The fake
// shell fails at once, so only the real hand-over shows a write that was
// reported failed landing later, or a clearing that gave up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "browser_integration/autofill/fill_copy.h"
#include "platform/app_context.h"
#include "platform_gtk/desktop_shell_gtk.h"
#include "shell/application.h"
#include "shell/bridge_link.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Keeps the window's thread busy until the returned gate is opened; returns
// once the busy task has started.
std::shared_ptr<Gate> block_main_thread(DesktopShell& shell) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::promise<void>>();
  EXPECT_TRUE(shell.post_to_main_thread([gate, started] {
    started->set_value();
    gate->wait();
  }));
  started->get_future().wait();
  return gate;
}

// Waits until every task the window's thread had queued so far has run.
void drain_main_thread(DesktopShell& shell) {
  auto done = std::make_shared<std::promise<void>>();
  EXPECT_TRUE(shell.post_to_main_thread([done] { done->set_value(); }));
  done->get_future().wait();
}

std::optional<std::string> clipboard_now(BridgeShell& shell) {
  auto text = shell.read_clipboard_text();
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::nullopt;
}

// Starts the scenario once the loop runs, and keeps the loop alive without
// a window until the scenario ends it.
class ScenarioHandlers final : public DesktopShellHandlers {
 public:
  ScenarioHandlers(DesktopShell& shell, std::function<void()> scenario)
      : shell_(shell), scenario_(std::move(scenario)) {}
  ~ScenarioHandlers() override {
    if (thread_.joinable()) thread_.join();
  }
  Status on_setup() override {
    g_application_hold(g_application_get_default());
    thread_ = std::thread([this] {
      scenario_();
      (void)shell_.request_exit(0);
    });
    return {};
  }
  void on_invoke(InvokeCall) override {}
  void on_second_instance(std::vector<std::string>, std::string) override {}
  void on_global_shortcut(const Shortcut&, bool) override {}
  bool on_close_requested(std::string_view) override { return false; }
  void on_reopen() override {}
  void on_tray_menu(std::string_view) override {}
  void on_tray_icon(TrayClick) override {}

 private:
  DesktopShell& shell_;
  std::function<void()> scenario_;
  std::thread thread_;
};

TEST(GtkClipboard, FailedWritesNeverLandAndCopiesAreAlwaysCleared) {
  AppContext context;
  context.identifier = "org.quillmar.ClipboardTest" + std::to_string(::getpid());
  char program[] = "test_gtk_clipboard";
  char* argv[] = {program, nullptr};
  GtkDesktopShellFactory factory;
  auto made = factory.create(context, 1, argv);
  ASSERT_TRUE(made) << made.error();
  DesktopShell& shell = **made;

  const auto root = std::filesystem::temp_directory_path() /
                    ("quillmar-gtk-clipboard-" + std::to_string(::getpid()));
  AppOptions options;
  options.paths.data_dir = root / "data";
  options.paths.cache_dir = root / "cache";
  options.paths.browser.data_dir = options.paths.data_dir;
  options.paths.browser.home = root;
  Application app(shell, std::move(options));
  const auto link = app.bridge_link();
  BridgeServices services = application_bridge_services(link);

  ScenarioHandlers handlers(shell, [&] {
    ASSERT_TRUE(link->write_clipboard_text("before"));
    ASSERT_EQ(clipboard_now(*link), "before");

    // The window's thread is busy past the hand-over's limit: the write is
    // reported failed, and stays undone once the thread is free again.
    {
      auto busy = block_main_thread(shell);
      EXPECT_FALSE(link->write_clipboard_text("s3cret-late"));
      busy->open();
      drain_main_thread(shell);
      EXPECT_EQ(clipboard_now(*link), "before");
    }

    // A copy made, whose clearing first finds the window's thread busy: it
    // asks again until it can, and the secret goes.
    {
      ASSERT_TRUE(link->write_clipboard_text("s3cret-copied"));
      auto busy = block_main_thread(shell);
      std::thread clearing(
          [&] { clear_clipboard_if_unchanged(services, SecretString("s3cret-copied"), 0); });
      std::this_thread::sleep_for(std::chrono::seconds(6));  // its first read gave up
      busy->open();
      clearing.join();
      EXPECT_EQ(clipboard_now(*link).value_or(""), "");
    }

    // A command holding the command thread leaves the clipboard to the
    // window's thread: the copy and its clearing go through at once, and the
    // page's next call waits its turn.
    {
      auto held = std::make_shared<Gate>();
      struct OpenOnLeaving {
        Gate& gate;
        ~OpenOnLeaving() { gate.open(); }
      } open_on_leaving{*held};
      app.run_in_command_thread([held] { held->wait(); });
      auto answered = std::make_shared<std::promise<InvokeAnswer>>();
      app.on_invoke(InvokeCall{"runtime_platform", "{}", false,
                               [answered](InvokeAnswer a) { answered->set_value(std::move(a)); }});
      const auto start = Clock::now();
      ASSERT_TRUE(link->write_clipboard_text("s3cret-beside"));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
      EXPECT_EQ(clipboard_now(*link), "s3cret-beside");
      clear_clipboard_if_unchanged(services, SecretString("s3cret-beside"), 1);
      EXPECT_EQ(clipboard_now(*link).value_or(""), "");
      auto answer = answered->get_future();
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      held->open();
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(answer.get().json, "\"linux\"");
    }
  });
  EXPECT_EQ(shell.run(handlers), 0);
  app.wait_for_workers();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quillmar

// The browser bridge's link into the application: the shell's services
// while the application lives, nothing once it is gone, and the real
// program's bridge thread started by setup only when asked.
#include "shell/bridge_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "browser_integration/bridge_socket.h"
#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "platform/app_context.h"
#include "platform/local_socket.h"
#include "platform/secure_store.h"
#include "shell/threads.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

using std::chrono::milliseconds;

class BridgeLinkTest : public ShellFixture {};

TEST_F(BridgeLinkTest, ServicesReachTheShellWhileTheApplicationLives) {
  auto link = app_->bridge_link();
  ASSERT_TRUE(link);
  const BridgeServices services = application_bridge_services(link);
  EXPECT_EQ(services.vault, &app_->vault);
  EXPECT_EQ(services.bridge, &app_->browser);
  EXPECT_EQ(services.paths.data_dir, app_->options().paths.browser.data_dir);
  EXPECT_EQ(services.now_seconds(), now_);
  EXPECT_EQ(services.shell, link);
  EXPECT_FALSE(services.host_version.empty());

  ASSERT_TRUE(link->write_clipboard_text("copied"));
  EXPECT_EQ(shell_.clipboard, "copied");
  auto read = link->read_clipboard_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>("copied"));
  link->show_main_window();
  EXPECT_TRUE(shell_.has_window(kMainWindowLabel));
}

TEST_F(BridgeLinkTest, AfterTheApplicationEndsEveryCallDoesNothing) {
  auto link = app_->bridge_link();
  const BridgeServices services = application_bridge_services(link);
  app_.reset();
  EXPECT_FALSE(link->write_clipboard_text("late"));
  EXPECT_EQ(shell_.clipboard, "");
  EXPECT_FALSE(link->read_clipboard_text());
  link->show_main_window();
  EXPECT_FALSE(shell_.has_window(kMainWindowLabel));
  EXPECT_FALSE(link->with_application([](Application&) { ADD_FAILURE() << "ran after close"; }));
  // The clock stays usable for a request that was already on its way.
  EXPECT_EQ(services.now_seconds(), now_);
  // Services made after the end hold no application at all.
  EXPECT_EQ(application_bridge_services(link).bridge, nullptr);
}

TEST_F(BridgeLinkTest, TheApplicationsEndWaitsForACallInProgress) {
  auto link = app_->bridge_link();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::thread call([&] {
    (void)link->with_application([&](Application& app) {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      // Still whole: the destructor has not run yet.
      (void)app.browser.security_events.lock();
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> ended{false};
  std::thread end([&] {
    app_.reset();
    ended = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(ended);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  call.join();
  end.join();
  EXPECT_TRUE(ended);
}

TEST_F(BridgeLinkTest, TheClearingThreadsEndWithTheApplication) {
  // A clearing waits out its delay on a thread of its own; the application's end wakes the wait,
  // and returns only once the task has ended, so nothing of it outlives the application.
  BridgeServices services = application_bridge_services(app_->bridge_link());
  std::atomic<bool> slept{false};
  std::atomic<bool> reached{true};
  services.start_task([sleep = services.sleep_seconds, shell = services.shell, &slept, &reached] {
    sleep(3600);
    slept = true;
    reached = bool(shell->read_clipboard_text());
  });
  const auto start = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(slept);
  EXPECT_FALSE(reached) << "the shell is out of reach once the application has ended";
  // Once it has ended, no clearing starts; the copy is taken back at once instead.
  EXPECT_THROW(services.start_task([] {}), std::system_error);
}

// Threads of this process now named `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(BridgeLinkTest, SetupHandsTheBridgeThreadTheLink) {
  app_.reset();
  std::promise<std::shared_ptr<ApplicationBridgeLink>> started;
  AppOptions options;
  options.paths = temp_app_paths(root_);
  options.bridge_server = [&started](std::shared_ptr<ApplicationBridgeLink> link) {
    started.set_value(std::move(link));
  };
  app_ = std::make_unique<Application>(shell_, std::move(options));
  ASSERT_TRUE(app_->setup_app());
  auto future = started.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), app_->bridge_link());
  // Without a clock of the options the services read the system's.
  const BridgeServices services = application_bridge_services(app_->bridge_link());
  ASSERT_TRUE(services.now_seconds);
  EXPECT_GT(services.now_seconds(), 1'700'000'000);
}

// The real program's bridge, on the socket of a private runtime directory
// of this test, with the token in a fake store.
TEST_F(BridgeLinkTest, TheProgramsBridgeAnswersUntilTheApplicationEnds) {
  // Short, so the socket address fits.
  char pattern[] = "/tmp/qlink-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path runtime = pattern;
  struct RemoveRuntime {
    std::filesystem::path dir;
    ~RemoveRuntime() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_runtime{runtime};
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  const std::filesystem::path socket = bridge_socket_path();
  ASSERT_EQ(socket, runtime / "quillmar" / "browser-bridge.sock");

  platform::FakeSecureStore store;
  platform::ScopedSecureStore scoped(store);
  std::array<unsigned char, 32> token{};
  token.fill(0x5a);
  ASSERT_TRUE(secure_store_write(kBridgeTokenItem, token));

  app_.reset();
  AppOptions options;
  options.paths = temp_app_paths(root_);
  options.now_seconds = [this] { return now_; };
  options.bridge_server = serve_application_bridge;
  app_ = std::make_unique<Application>(shell_, std::move(options));
  ASSERT_TRUE(app_->setup_app());

  // The product's own extension is allowed without any registration.
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = "status";
  request.request_id = "link-1";
  request.extension_id = std::string(default_browser_extension_id());
  request.normalized_url = "https://example.com/";
  request.issued_at = now_;
  request.expires_at = now_ + 10;
  request.nonce = make_bridge_nonce();
  BridgeEnvelope envelope;
  envelope.origin = "chrome-extension://" + request.extension_id + "/";
  envelope.request = request;
  envelope.bridge_nonce = make_bridge_nonce();
  envelope.bridge_mac =
      compute_bridge_mac(token, envelope.origin, envelope.bridge_nonce, request).value();
  const std::string body = envelope.write_json().value();

  auto exchange = [&](int tries) -> std::optional<std::string> {
    platform::UniqueFd client;
    for (int i = 0; i < tries && platform::connect_unix_socket(socket, client) != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!client.valid()) return std::nullopt;
    if (!write_bridge_frame(client.get(), body)) return std::nullopt;
    auto reply = read_bridge_frame(client.get(), milliseconds(20000));
    if (!reply) return std::nullopt;
    return *reply;
  };
  const auto reply = exchange(2000);
  ASSERT_TRUE(reply);
  const auto tree = nlohmann::json::parse(*reply);
  EXPECT_EQ(tree["request_id"], "link-1");
  {
    auto events = app_->browser.security_events.lock();
    ASSERT_TRUE(events);
    ASSERT_EQ((*events)->size(), 1u);
    EXPECT_EQ((*events)->front().reason, tree["status"]);
  }

  // Once the application is gone the bridge answers nobody: its server
  // thread has ended with it, listener and all, and holds nothing of it.
  // The connection just served may still be ending on a worker thread of its
  // own, which carries the server thread's name.
  const std::string bridge_thread = linux_thread_name("quillmar-browser-bridge");
  EXPECT_GE(threads_named(bridge_thread), 1);
  app_.reset();
  EXPECT_EQ(threads_named(bridge_thread), 0);
  EXPECT_FALSE(exchange(1));
  platform::UniqueFd late;
  EXPECT_NE(platform::connect_unix_socket(socket, late), 0);
}

}  // namespace
}  // namespace quillmar::testing

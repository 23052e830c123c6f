#include "shell/bridge_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "browser_integration/server/bridge_server.h"
#include "common/app_version.h"
#include "common/time.h"
#include "shell/application.h"

namespace quillmar {

ApplicationBridgeLink::ApplicationBridgeLink(Application& app)
    : app_(&app), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ApplicationBridgeLink::~ApplicationBridgeLink() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool ApplicationBridgeLink::with_application(const std::function<void(Application&)>& task) {
  Application* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (app_ == nullptr) return false;
    app = app_;
    ++active_;
  }
  struct Leave {
    ApplicationBridgeLink& link;
    ~Leave() {
      std::lock_guard lock(link.mutex_);
      if (--link.active_ == 0) link.idle_.notify_all();
    }
  } leave{*this};
  task(*app);
  return true;
}

void ApplicationBridgeLink::close() {
  std::unique_lock lock(mutex_);
  app_ = nullptr;
  closed_ = true;
  if (stop_fd_ >= 0) (void)::eventfd_write(stop_fd_, 1);
  woken_.notify_all();
  idle_.wait(lock, [this] { return active_ == 0; });
}

void ApplicationBridgeLink::start_task(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  // Tasks that have finished hold nothing any more.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  std::thread thread([this, done, task = std::move(task)] {
    task();
    std::lock_guard finished(mutex_);
    *done = true;
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void ApplicationBridgeLink::sleep_seconds(std::int64_t seconds) {
  if (seconds <= 0) return;
  std::unique_lock lock(mutex_);
  (void)woken_.wait_for(lock, std::chrono::seconds(seconds), [this] { return closed_; });
}

void ApplicationBridgeLink::join_tasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

void ApplicationBridgeLink::show_main_window() {
  // The window belongs to the main thread; the posted task asks the link
  // again there, so a task that runs after the application ended does
  // nothing.
  (void)with_application([self = shared_from_this()](Application& app) {
    (void)app.shell().post_to_main_thread([self] {
      (void)self->with_application([](Application& open) { open.show_main_window(); });
    });
  });
}

Status ApplicationBridgeLink::write_clipboard_text(std::string_view text) {
  Status written = fail("application closed");
  (void)with_application(
      [&](Application& app) { written = app.shell().write_clipboard_text(text); });
  return written;
}

Result<std::optional<std::string>> ApplicationBridgeLink::read_clipboard_text() {
  Result<std::optional<std::string>> read = fail("application closed");
  (void)with_application([&](Application& app) { read = app.shell().read_clipboard_text(); });
  return read;
}

Status ApplicationBridgeLink::emit_event(std::string_view name, std::string_view payload_json) {
  Status sent = fail("application closed");
  (void)with_application(
      [&](Application& app) { sent = app.shell().emit_event(name, payload_json); });
  return sent;
}

BridgeServices application_bridge_services(const std::shared_ptr<ApplicationBridgeLink>& link) {
  BridgeServices services;
  (void)link->with_application([&](Application& app) {
    services.vault = &app.vault;
    services.bridge = &app.browser;
    services.paths = app.options().paths.browser;
    services.now_seconds = app.options().now_seconds;
  });
  // The handlers read the clock through it too: never left empty.
  if (!services.now_seconds) services.now_seconds = now_unix_seconds;
  services.host_version = std::string(kAppVersion);
  services.shell = link;
  // Through the link, whose end wakes and joins them; a weak hold, so the
  // services copied into a task do not keep the link alive in a cycle.
  const std::weak_ptr<ApplicationBridgeLink> weak = link;
  services.start_task = [weak](std::function<void()> task) {
    const auto held = weak.lock();
    if (!held) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    held->start_task(std::move(task));
  };
  services.sleep_seconds = [weak](std::int64_t seconds) {
    if (const auto held = weak.lock()) held->sleep_seconds(seconds);
  };
  return services;
}

void serve_application_bridge(std::shared_ptr<ApplicationBridgeLink> link) {
  BridgeServices services = application_bridge_services(link);
  // The application ended before this thread got going.
  if (services.bridge == nullptr) return;
  BridgeServerOptions options;
  // The vault and bridge state are the application's: each connection is
  // served while it is open, and refused unanswered after.
  options.hold_services = [link](const std::function<void()>& serve) {
    return link->with_application([&](Application&) { serve(); });
  };
  // Until the application ends: it closes the link, then joins this thread.
  options.keep_serving = [link] { return link->with_application([](Application&) {}); };
  options.stop_fd = link->stop_fd();
  while (options.keep_serving()) run_bridge_server(services, options);
}

}  // namespace quillmar

// The browser bridge's way into the application. The bridge thread and the
// clipboard-clearing threads it starts reach the application only through
// this link, which the Application closes when it goes, and then joins them.
// Closing waits for the calls in progress and wakes the clearings' waits;
// every later call does nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "browser_integration/server/bridge_services.h"
#include "common/result.h"

namespace quillmar {

class Application;

class ApplicationBridgeLink final : public BridgeShell,
                                    public std::enable_shared_from_this<ApplicationBridgeLink> {
 public:
  explicit ApplicationBridgeLink(Application& app);
  ~ApplicationBridgeLink();
  ApplicationBridgeLink(const ApplicationBridgeLink&) = delete;
  ApplicationBridgeLink& operator=(const ApplicationBridgeLink&) = delete;

  // Runs `task` with the application and gives true while it is open; false,
  // without running it, once closed. Calls may nest.
  bool with_application(const std::function<void(Application&)>& task);
  // Waits for the calls in progress, then refuses every later one; the
  // stop descriptor is readable from then on.
  void close();
  // Readable once the link is closed: a server waiting for peers watches it
  // and ends (-1 when the system gave none; the server then learns of the
  // close only between connections).
  int stop_fd() const { return stop_fd_; }

  // Runs `task` on a thread of its own, joined by join_tasks (the clipboard
  // clearing); throws std::system_error once closed or when no thread can
  // be had.
  void start_task(std::function<void()> task);
  // Sleeps whole seconds, going on after a signal; ends at once when the
  // link is closed.
  void sleep_seconds(std::int64_t seconds);
  // After close: waits for every task started.
  void join_tasks();

  // BridgeShell. The window is shown on the main thread; after close the
  // window call does nothing and the clipboard calls fail.
  void show_main_window() override;
  Status write_clipboard_text(std::string_view text) override;
  Result<std::optional<std::string>> read_clipboard_text() override;
  Status emit_event(std::string_view name, std::string_view payload_json) override;

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  Application* app_;  // null once closed
  int active_ = 0;
  int stop_fd_ = -1;  // an eventfd, signalled by close
  bool closed_ = false;
  std::condition_variable woken_;  // close ends the tasks' sleeps
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  std::list<Task> tasks_;  // joined once done, or by join_tasks
};

// The application's services for the bridge, through `link`.
BridgeServices application_bridge_services(const std::shared_ptr<ApplicationBridgeLink>& link);

// The real program's bridge server (AppOptions::bridge_server): serves the
// bridge socket until the link is closed, and returns once every connection
// it took is done.
void serve_application_bridge(std::shared_ptr<ApplicationBridgeLink> link);

}  // namespace quillmar

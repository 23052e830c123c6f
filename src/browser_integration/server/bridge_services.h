// What the bridge's request handling needs of the application: the vault
// session, the bridge state, the integration's files, the clock and the
// shell's window and clipboard. The shell fills it once at start-up; tests
// fill it with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "browser_integration/registration/manifest.h"
#include "common/json/value.h"
#include "common/result.h"

namespace quillmar {

struct BrowserBridgeState;
struct BrowserRequest;
struct VaultState;

// The shell's services the bridge calls. The clipboard-clearing thread holds
// its own shared handle, so a clearing due after quit still has an object to
// call; the shell's implementation turns calls made after it closed into
// no-ops.
class BridgeShell {
 public:
  virtual ~BridgeShell() = default;
  // Brings the main window forward, creating it when missing; never fails.
  virtual void show_main_window() = 0;
  // Clipboard text, from any thread.
  virtual Status write_clipboard_text(std::string_view text) = 0;
  virtual Result<std::optional<std::string>> read_clipboard_text() = 0;
  // Sends an event ("quillmar://…") with a compact JSON payload to the page,
  // from any thread.
  virtual Status emit_event(std::string_view name, std::string_view payload_json) = 0;
};

struct BridgeServices {
  VaultState* vault = nullptr;
  BrowserBridgeState* bridge = nullptr;
  BrowserPaths paths;
  std::string host_version;  // the same text the integration status reports
  // Whole Unix seconds, 0 for a clock before 1970.
  std::function<std::int64_t()> now_seconds;
  std::shared_ptr<BridgeShell> shell;
  // Runs `task` on a thread of its own (the clipboard clearing), which the
  // application joins as it ends; throws std::system_error when it cannot
  // (the copy is then taken back at once). Tests keep
  // the task to run it themselves.
  std::function<void(std::function<void()> task)> start_task;
  // Sleeps whole seconds, going on after a signal (the clearing's wait).
  std::function<void(std::int64_t seconds)> sleep_seconds;
};

// The handlers' clock: `services.now_seconds` when set, else the system's;
// never below 0.
std::int64_t bridge_now_seconds(const BridgeServices& services);

// A handler's answer: its status and payload (objects keep their keys in
// byte order, json::Value's own order).
struct BridgeAnswer {
  std::string status;
  json::Value payload;
};

}  // namespace quillmar

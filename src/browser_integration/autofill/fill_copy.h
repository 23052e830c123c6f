// Spending a fill grant: the login handed to the extension for the page's
// form, or one field put on the clipboard and taken back after a delay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "browser_integration/server/bridge_services.h"
#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

struct NormalizedUrl;

// "request_fill" and "copy_field", after the dispatch's page check gave `page`.
Result<BridgeAnswer> handle_request_fill(BridgeServices& services, const BrowserRequest& request,
                                         const NormalizedUrl& page);
Result<BridgeAnswer> handle_copy_field(BridgeServices& services, const BrowserRequest& request,
                                       const NormalizedUrl& page);

// A secret put on the clipboard, held until it is taken back: by its clearing
// task after the delay, or early (a lock). Whichever comes first empties the
// clipboard when it still holds the value; the held value is then wiped, so
// a waiting task holds nothing.
// What a take-back found.
enum class ClipboardTakeBack {
  kCleared,    // the clipboard held the value and is empty now
  kChanged,    // the clipboard held something else (or no text): left as it is
  kForgotten,  // taken back before, or replaced by a newer copy
  kFailed,     // the clipboard could not be read or written
};

class ClipboardCopy {
 public:
  explicit ClipboardCopy(SecretString value) : value_(std::move(value)) {}

  // One try; the value is wiped unless it failed.
  ClipboardTakeBack try_take_back(BridgeShell& shell);
  // Wipes the held value without touching the clipboard.
  void forget();

 private:
  std::mutex mutex_;
  SecretString value_;
};

// Puts `value` on the clipboard and starts the task that takes it back after
// `delay_seconds` (the copies of the bridge and of the page share it); the
// task hands `done` what its take-back found. With no task to start, takes
// it back at once and fails, rather than promise a clearing that never comes.
Result<std::shared_ptr<ClipboardCopy>> copy_to_clipboard(
    const BridgeServices& services, SecretString value, std::uint16_t delay_seconds,
    std::function<void(ClipboardTakeBack)> done = {});

// Waits `delay_seconds`, then takes `copy` back; a read or write that fails
// is tried again a second later, as many times as the delay has seconds (10
// at least). The held value is wiped at the end.
ClipboardTakeBack clear_clipboard_after(const BridgeServices& services,
                                        const std::shared_ptr<ClipboardCopy>& copy,
                                        std::uint16_t delay_seconds);

// Waits `delay_seconds`, then empties the clipboard when it still holds
// exactly `copied`; otherwise leaves it. A read or write that fails is tried
// again a second later, as many times as the delay has seconds (10 at least).
void clear_clipboard_if_unchanged(const BridgeServices& services, SecretString copied,
                                  std::uint16_t delay_seconds);

}  // namespace quillmar

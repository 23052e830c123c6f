// The shell's half of the page bridge (gtk/bridge.js), free of any toolkit:
// it reads the page's messages, routes command calls to the core and runs the
// page's shell operations on a DesktopShell under the allow-list, the
// argument checks, the opener scope and the close rule. A toolkit shell only
// turns its events into calls of PageBridge.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/desktop_shell.h"

namespace quillmar {

// One page-callable shell operation: group and name.
struct PageOperation {
  std::string_view group;
  std::string_view name;
};

// The operations granted to the window "main" (98).
const std::vector<PageOperation>& granted_page_operations();

// True when the window `label` may call `group`/`name` from the page.
bool page_operation_allowed(std::string_view window_label, std::string_view group,
                            std::string_view name);

// The opener scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

// A page message larger than this is refused before parsing.
inline constexpr std::size_t kMaxPageMessageBytes = 64 * 1024 * 1024;

// What one page message asks for, its arguments checked.
namespace page_request {
struct Invoke {  // window.quillmar.invoke
  std::string command;
  std::string payload;  // JSON text, "{}" when the page sent none
};
struct DestroyWindow {};  // the page lets a close the user asked for go ahead
struct CloseListeners {   // how many close handlers the page holds
  int count = 0;
};
struct WriteClipboard {
  std::string text;
};
struct ReadClipboard {};
struct OpenPanel {
  FileDialogOptions options;
};
struct SavePanel {
  FileDialogOptions options;
};
struct OpenUrl {
  std::string url;
};
struct HideWindow {};
// After a lock: the page dropped with its process and loaded anew.
struct RenewPage {
  std::string state;   // "unlock" or "app_locked"
  std::string status;  // the status line the new page shows
};
enum class WindowQuery { focused, visible, minimized };
struct QueryWindow {
  WindowQuery query;
};
// Test builds only (command "test_answer_later"): `text` answered after `delay_ms`
// from a thread of its own, as a late service answer arrives.
struct AnswerLater {
  int delay_ms = 0;
  std::string text;
};
}  // namespace page_request

using PageRequest =
    std::variant<page_request::Invoke, page_request::DestroyWindow, page_request::CloseListeners,
                 page_request::WriteClipboard, page_request::ReadClipboard, page_request::OpenPanel,
                 page_request::SavePanel, page_request::OpenUrl, page_request::HideWindow,
                 page_request::QueryWindow, page_request::AnswerLater, page_request::RenewPage>;

// Reads one message from the page in window `window_label`, as the bridge
// script sends it. The error is the text the call is rejected with:
// "invalid message", "not allowed", "invalid text" or "not supported".
Result<PageRequest> parse_page_request(std::string_view window_label, std::string_view message);

// The script that hands the event `name` with its payload (JSON text) to the
// page's listeners. The payload is re-encoded so that only data, never code,
// reaches the script; an error when it is not JSON.
Result<std::string> page_event_script(std::string_view name, std::string_view payload_json);

// One call from the bridge script: "<id>:<message>". The id (letters,
// digits, '.', '-', '_'; at most 64) is how the answer finds its call.
struct PageCall {
  std::string_view id;
  std::string_view message;
};
std::optional<PageCall> split_page_call(std::string_view text);

// The text that settles one page call, handed to the page as a string value,
// never as script source: `answer`, the shell's answer (JSON text), itself
// when it is ASCII without NUL (nothing is copied); else, when it is UTF-8,
// the same JSON value in ASCII, each character past ASCII as its \u escape
// (a pair past U+FFFF; escapes can only fall inside JSON strings, where they
// read back as the character) and NUL as \ufffd, so the page keeps and
// parses it at one byte a character; text that was not UTF-8 with each NUL
// and each byte past ASCII as U+FFFD. Built in one buffer of its final size,
// the answer's own when it has the room, `answer` wiped. Always UTF-8
// without NUL.
std::string page_answer_text(std::string& answer);

class PageChannel;
class SharedSealed;
// The same text sealed for the page's call `id` in pieces in shared memory:
// the answer cut into runs, each escaped into a wiping buffer and sealed
// from there into its piece, on a few threads, `told` of the pieces as they
// are sealed in turn (PageChannel::seal_shared_pieces); `answer` wiped. Null, `answer` kept,
// when it is not UTF-8 (nothing told) or not every piece could be sealed.
std::shared_ptr<SharedSealed> seal_page_answer(
    const PageChannel& channel, std::string_view id, std::string& answer,
    const std::function<void(const std::shared_ptr<SharedSealed>&, std::size_t, std::size_t)>&
        told = {});

// One per shell, on the main thread. Keeps each window's page state (its
// close handlers, a close waiting for the page) by window label.
class PageBridge {
 public:
  PageBridge(DesktopShell& shell, DesktopShellHandlers& handlers)
      : shell_(shell), handlers_(handlers) {}

  // One message from the page in window `window_label`. `respond` gets the one
  // answer, on the main thread or, for command calls, on whichever thread the
  // core answers.
  void on_message(std::string_view window_label, std::string_view message, InvokeResponder respond);

  // The user asked to close window `window_label`. True: it stays open. The
  // core decides first; then a page that listens for close requests is asked
  // and finishes the close itself through "window.destroy".
  bool on_close_requested(std::string_view window_label);

  // The window is gone, and with it its page state.
  void forget_window(std::string_view window_label);

 private:
  struct PageState {
    int close_listeners = 0;
    bool close_pending = false;  // a close request is waiting for the page
  };
  struct Run;

  DesktopShell& shell_;
  DesktopShellHandlers& handlers_;
  std::map<std::string, PageState, std::less<>> windows_;
};

}  // namespace quillmar

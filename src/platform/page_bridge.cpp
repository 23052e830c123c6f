/*
 * Turns the messages a page posts into typed requests, runs them, and shapes the answers and
 * events that go back. on_message has parse_page_request build one request and then visits it with
 * a Run, which calls the shell or hands a command to the invoke handler. Parsing tries two narrow
 * readers first, for command calls and clipboard writes, and builds a JSON tree only for what they
 * decline. Closing a window spans two calls that share the per-window state: on_close_requested
 * marks the close pending, and only then may the page's "window.destroy" succeed.
 */
#include "platform/page_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "common/json/value.h"
#include "common/secret.h"
#include "common/utf8.h"
#include "platform/app_context.h"

namespace quillmar {

// ---- what a page may do ----------------------------------------------------

namespace {

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one point of return: star is the last '*' seen and mark the text position
  // its run currently ends at. On a mismatch the run grows by one and matching resumes after the
  // star. With "*ab" and "aab", the first try fails at the second 'a', the run takes one
  // character, and "ab" then matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern acts as a wildcard even where
    // the text holds a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up, and stars left over have matched an empty run; so "tel:*" accepts "tel:"
  // alone. Any other pattern character left means no match.
  return p == pattern.size();
}

}  // namespace

// Being granted and being served are separate: an entry here gets an operation past the permission
// check, but it also needs a branch in read_shell_operation, or the page is told "not supported".
// The list is built on first use and lives until the program ends, so the returned reference and
// the views of literals in it stay valid.
const std::vector<PageOperation>& granted_page_operations() {
  static const std::vector<PageOperation> operations = {
      // application information
      {"app", "bundle_type"},
      {"app", "identifier"},
      {"app", "name"},
      {"app", "version"},
      {"app", "shell_version"},
      {"app", "supports_multiple_windows"},
      {"app", "register_listener"},
      {"app", "remove_listener"},
      // clipboard
      {"clipboard", "read_text"},
      {"clipboard", "write_text"},
      // dialogs: panels only, no message boxes
      {"dialog", "open"},
      {"dialog", "save"},
      // events
      {"event", "emit"},
      {"event", "emit_to"},
      {"event", "listen"},
      {"event", "unlisten"},
      // images
      {"image", "from_bytes"},
      {"image", "from_path"},
      {"image", "new"},
      {"image", "rgba"},
      {"image", "size"},
      // menus
      {"menu", "new"},
      {"menu", "append"},
      {"menu", "prepend"},
      {"menu", "insert"},
      {"menu", "remove"},
      {"menu", "remove_at"},
      {"menu", "items"},
      {"menu", "get"},
      {"menu", "popup"},
      {"menu", "create_default"},
      {"menu", "set_as_app_menu"},
      {"menu", "set_as_window_menu"},
      {"menu", "set_as_help_menu"},
      {"menu", "set_as_windows_menu"},
      {"menu", "text"},
      {"menu", "set_text"},
      {"menu", "is_enabled"},
      {"menu", "set_enabled"},
      {"menu", "set_accelerator"},
      {"menu", "is_checked"},
      {"menu", "set_checked"},
      {"menu", "set_icon"},
      {"menu", "set_as_tray_menu"},
      // opener: URLs only
      {"opener", "open_url"},
      // paths
      {"path", "basename"},
      {"path", "dirname"},
      {"path", "extname"},
      {"path", "is_absolute"},
      {"path", "join"},
      {"path", "normalize"},
      {"path", "resolve"},
      {"path", "resolve_directory"},
      // resources
      {"resources", "close"},
      // status-bar icon
      {"tray", "new"},
      {"tray", "get_by_id"},
      {"tray", "remove_by_id"},
      {"tray", "set_icon"},
      {"tray", "set_icon_as_template"},
      {"tray", "set_title"},
      {"tray", "set_tooltip"},
      {"tray", "set_menu"},
      {"tray", "set_visible"},
      {"tray", "set_temp_dir_path"},
      {"tray", "set_show_menu_on_left_click"},
      // web view
      {"webview", "get_all_webviews"},
      {"webview", "webview_position"},
      {"webview", "webview_size"},
      {"webview", "toggle_devtools"},
      // window: read-only queries
      {"window", "available_monitors"},
      {"window", "current_monitor"},
      {"window", "primary_monitor"},
      {"window", "monitor_from_point"},
      {"window", "cursor_position"},
      {"window", "inner_position"},
      {"window", "outer_position"},
      {"window", "inner_size"},
      {"window", "outer_size"},
      {"window", "scale_factor"},
      {"window", "title"},
      {"window", "theme"},
      {"window", "is_focused"},
      {"window", "is_visible"},
      {"window", "is_minimized"},
      {"window", "is_maximized"},
      {"window", "is_fullscreen"},
      {"window", "is_decorated"},
      {"window", "is_enabled"},
      {"window", "is_resizable"},
      {"window", "is_closable"},
      {"window", "is_minimizable"},
      {"window", "is_maximizable"},
      {"window", "is_always_on_top"},
      {"window", "activity_name"},
      {"window", "scene_identifier"},
      {"window", "get_all_windows"},
      // window: the two actions
      {"window", "hide"},
      {"window", "renew_page"},
      {"window", "internal_toggle_maximize"},
  };
  return operations;
}

bool page_operation_allowed(std::string_view window_label, std::string_view group,
                            std::string_view name) {
  // The grants belong to one window; a page in a window with another label gets none of them,
  // whatever the operation.
  if (window_label != kMainWindowLabel) return false;
  const auto& granted = granted_page_operations();
  return std::any_of(granted.begin(), granted.end(),
                     [&](const PageOperation& op) { return op.group == group && op.name == name; });
}

bool opener_url_allowed(std::string_view url) {
  static constexpr std::string_view kAllowed[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

// ---- reading the page's messages --------------------------------------------

namespace {

using json = nlohmann::json;

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes plain text and quotes it as a JSON string, while resolved takes text that is already JSON.
// A plain string handed to resolved has to go through dump first, or the page gets malformed JSON.
InvokeAnswer rejected(std::string_view text) { return {false, dump(json(std::string(text)))}; }
InvokeAnswer resolved(std::string json_text) { return {true, std::move(json_text)}; }
InvokeAnswer status_answer(const Status& status) {
  return status ? resolved("null") : rejected(status.error());
}

// Lenient about shape: a missing or non-array list gives no filters, entries that are not objects
// are dropped, and extensions that are not strings are skipped. An entry left without extensions
// is still kept.
std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> filters;
  const auto list = args.find("filters");
  if (list == args.end() || !list->is_array()) return filters;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    FileFilter filter;
    filter.name = item.value("name", std::string());
    const auto extensions = item.find("extensions");
    if (extensions != item.end() && extensions->is_array()) {
      for (const json& extension : *extensions) {
        if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// A missing option and one of the wrong type read the same, as empty text or false, so neither
// makes the dialog call fail. For instance "multiple": 1 counts as false, because only a JSON
// boolean is taken.
FileDialogOptions read_dialog_options(const json& args) {
  FileDialogOptions options;
  auto text = [&](const char* key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_boolean() && found->get<bool>();
  };
  options.title = text("title");
  options.default_path = text("defaultPath");
  options.directory = flag("directory");
  options.multiple = flag("multiple");
  options.filters = read_filters(args);
  return options;
}

Result<PageRequest> read_shell_operation(std::string_view window_label, const std::string& op,
                                         const json& args) {
  using namespace page_request;
  // Closing is not a page operation: the page may only let a close the user
  // asked for go ahead, which the bridge checks when it runs.
  if (op == "window.destroy") return DestroyWindow{};
  // Also taken before the grant table. A count that is missing or no integer becomes 0, which
  // on_close_requested reads as a page that does not want to be asked.
  if (op == "window.close_listeners") {
    const auto count = args.find("count");
    return CloseListeners{count != args.end() && count->is_number_integer() ? count->get<int>()
                                                                            : 0};
  }
  // Splits at the first dot, so "window.is_focused" is looked up as group "window" and name
  // "is_focused". Every branch below relies on this check having passed; a new operation placed
  // above it would skip the table.
  const auto dot = op.find('.');
  if (dot == std::string::npos ||
      !page_operation_allowed(window_label, op.substr(0, dot), op.substr(dot + 1))) {
    return fail("not allowed");
  }
  // A call that carries its text is normally taken by read_clipboard_write before the tree is
  // built. One whose text is missing or no string is declined there and gets its specific error
  // here.
  if (op == "clipboard.write_text") {
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return fail("invalid text");
    return WriteClipboard{text->get<std::string>()};
  }
  if (op == "clipboard.read_text") return ReadClipboard{};
  if (op == "dialog.open") return OpenPanel{read_dialog_options(args)};
  if (op == "dialog.save") return SavePanel{read_dialog_options(args)};
  // The scope is checked while parsing, and OpenUrl is later run without a second look. Other code
  // that builds an OpenUrl would have to make this check itself.
  if (op == "opener.open_url") {
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string() || !opener_url_allowed(url->get<std::string>())) {
      return fail("not allowed");
    }
    return OpenUrl{url->get<std::string>()};
  }
  if (op == "window.hide") return HideWindow{};
  if (op == "window.renew_page") {
    const auto state = args.find("state");
    const auto status = args.find("status");
    // Only these two states are accepted. The status may be left out, and then counts as empty,
    // but if present it has to be a string.
    if (state == args.end() || !state->is_string() ||
        (*state != "unlock" && *state != "app_locked") ||
        (status != args.end() && !status->is_string())) {
      return fail("invalid message");
    }
    std::string text = status != args.end() ? status->get<std::string>() : std::string();
    // A status line, not a document.
    if (text.size() > 1024) return fail("invalid message");
    return RenewPage{state->get<std::string>(), std::move(text)};
  }
  if (op == "window.is_focused") return QueryWindow{WindowQuery::focused};
  if (op == "window.is_visible") return QueryWindow{WindowQuery::visible};
  if (op == "window.is_minimized") return QueryWindow{WindowQuery::minimized};
  // Granted, but nothing on this side serves it.
  return fail("not supported");
}

// A command call, read without a tree and without recursing: its payload
// goes on as the page wrote it, copied once into a buffer of its size, which
// the dispatcher wipes. Calls carry passwords and record fields, and a tree's
// parser leaves them in the buffers it grew and let go. One nested deeper
// than the dispatcher reads arguments goes on the same way, so that the
// dispatcher's argument reading refuses it. Anything else: "invalid message".
Result<PageRequest> read_invoke_message(std::string_view message) {
  namespace qj = quillmar::json;
  // Walks the top-level object once, key by key. For
  // {"kind":"invoke","command":"x","payload":{"a":1}} it keeps the two strings and the slice
  // {"a":1}, without looking inside the payload beyond skipping over it.
  qj::Reader r(message);
  if (r.peek() != qj::Token::kObject || !r.begin_object()) return fail("invalid message");
  std::optional<std::string> kind, command;
  std::optional<std::string_view> payload;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fail("invalid message");
    if (!*more) break;
    // A repeated key keeps its last value, as the tree parser does.
    std::optional<std::string>* text = key == "kind"      ? &kind
                                       : key == "command" ? &command
                                                          : nullptr;
    if (text != nullptr) {
      // Cleared before the type is known, so that a later value that is no string also replaces
      // the earlier one: {"kind":"invoke","kind":1} ends with no kind and is refused. Such a value
      // is then passed over by skip_value below, since the reader has to get beyond it to reach
      // the next key.
      text->reset();
      if (r.peek() == qj::Token::kString) {
        std::string value;
        if (!r.read_string(value)) return fail("invalid message");
        *text = std::move(value);
        continue;
      }
    }
    // The reader's offsets before and after the skipped value delimit it in the message, so the
    // payload is a view and nothing is copied until the whole envelope has proved good.
    const std::size_t start = r.offset();
    if (!r.skip_value()) return fail("invalid message");
    if (key == "payload") payload = message.substr(start, r.offset() - start);
  }
  // An empty optional is unequal to any string, so a missing kind is refused by the same
  // comparison as a wrong one.
  if (!r.finish() || kind != "invoke" || !command) return fail("invalid message");
  // A command without a payload goes on with an empty object, so the handler receives JSON text
  // either way.
  return page_request::Invoke{std::move(*command),
                              payload ? std::string(*payload) : std::string("{}")};
}

// The clipboard's text, the one shell call that carries a secret (a copied
// password), read as the command calls are: {"kind":"shell",
// "op":"clipboard.write_text","args":{"text":…}} and nothing else.
std::optional<page_request::WriteClipboard> read_clipboard_write(std::string_view message) {
  namespace qj = quillmar::json;
  // An empty result means "not a clipboard write", not an error: parse_page_request then lets the
  // tree parser judge the message. The grant check is the caller's as well.
  qj::Reader r(message);
  if (r.peek() != qj::Token::kObject || !r.begin_object()) return std::nullopt;
  std::optional<std::string> kind, op;
  std::optional<page_request::WriteClipboard> write;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    // Reads a string value only; a kind or op of another type falls to the skip below and is left
    // unset, which fails the final comparison unless the key also came with a string.
    if ((key == "kind" || key == "op") && r.peek() == qj::Token::kString) {
      std::string value;
      if (!r.read_string(value)) return std::nullopt;
      (key == "kind" ? kind : op) = std::move(value);
      continue;
    }
    if (key != "args" || r.peek() != qj::Token::kObject) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    if (!r.begin_object()) return std::nullopt;
    std::string inner;
    for (;;) {
      auto next = r.next_key(inner);
      if (!next) return std::nullopt;
      if (!*next) break;
      if (inner == "text" && r.peek() == qj::Token::kString) {
        // The request is created first and the text read straight into its own string, so no
        // temporary here holds a second copy of it.
        if (!write) write.emplace();
        if (!r.read_string(write->text)) return std::nullopt;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
  }
  // Key order in the message is free, so the text may have been read before the kind or op turns
  // out wrong. That text is wiped before the message is declined.
  if (!r.finish() || kind != "shell" || op != "clipboard.write_text" || !write) {
    if (write) wipe(write->text);
    return std::nullopt;
  }
  return write;
}

}  // namespace

// Order matters here: the size limit comes before any reading, the nesting check before the tree,
// and the narrow readers before the tree so that commands and clipboard text stay out of it. An
// error means the page gets a rejection and nothing is run.
Result<PageRequest> parse_page_request(std::string_view window_label, std::string_view message) {
  if (message.size() > kMaxPageMessageBytes) return fail("invalid message");
  // The tree's writer recurses: no message deeper than the dispatcher's
  // budget for a payload (one level more for the envelope) reaches it.
  const bool deep =
      !quillmar::json::check_nesting(message, quillmar::json::kDefaultNestingBudget + 1);
  auto invoke = read_invoke_message(message);
#ifdef QUILLMAR_TEST_HOOKS
  // The test command has to reach the tree, because its delay and text are taken out of the
  // payload, which read_invoke_message leaves unread.
  const bool answer_later =
      invoke && std::get<page_request::Invoke>(*invoke).command == "test_answer_later";
#else
  constexpr bool answer_later = false;
#endif
  // A message that is too deep stops here either way: a command call goes on with its payload as
  // text, and anything else returns the "invalid message" that invoke already holds.
  if (deep || (invoke && !answer_later)) return invoke;
  if (auto write = read_clipboard_write(message)) {
    // This path does not pass through read_shell_operation, so it repeats the grant check. Without
    // it, windows other than the main one could write the clipboard.
    if (!page_operation_allowed(window_label, "clipboard", "write_text")) {
      wipe(write->text);
      return fail("not allowed");
    }
    return std::move(*write);
  }
  // Exceptions are turned off, so malformed text comes back as a discarded value, which is refused
  // below together with JSON that is no object.
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  // Calls carry passwords and record fields: the tree goes on every way out.
  struct WipeTree {
    nlohmann::json& tree;
    // Locals are destroyed in reverse order, so this runs while the tree still exists, and after
    // the return value has been built from copies of its strings.
    ~WipeTree() { wipe(tree); }
  } wipe_parsed{parsed};
  if (parsed.is_discarded() || !parsed.is_object()) return fail("invalid message");
  const auto kind = parsed.find("kind");
  if (kind != parsed.end() && *kind == "invoke") {
    const auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) return fail("invalid message");
    const auto payload = parsed.find("payload");
#ifdef QUILLMAR_TEST_HOOKS
    if (*command == "test_answer_later" && payload != parsed.end() && payload->is_object()) {
      const auto delay = payload->find("delay_ms");
      const auto text = payload->find("text");
      if (delay == payload->end() || !delay->is_number_integer() || text == payload->end() ||
          !text->is_string()) {
        return fail("invalid message");
      }
      // The delay is held between 0 and 600000 ms, ten minutes: a delay_ms of -5 answers at once.
      return page_request::AnswerLater{std::clamp(delay->get<int>(), 0, 600000),
                                       text->get<std::string>()};
    }
#endif
    return page_request::Invoke{command->get<std::string>(),
                                payload == parsed.end() ? "{}" : dump(*payload)};
  }
  if (kind != parsed.end() && *kind == "shell") {
    const auto op = parsed.find("op");
    const auto args = parsed.find("args");
    if (op == parsed.end() || !op->is_string()) return fail("invalid message");
    // Missing args, or args that are no object, are passed as an empty object, so an operation
    // that takes none can be called without them.
    return read_shell_operation(
        window_label, op->get<std::string>(),
        args != parsed.end() && args->is_object() ? *args : nlohmann::json::object());
  }
  return fail("invalid message");
}

// The name and the payload are both written out again as JSON, which keeps quotes in either from
// breaking out of the script's expression. With "window:close-requested" and null the call becomes
// window.__quillmarEmit("window:close-requested",null). The leading test makes the script do
// nothing on a page that has not defined the function.
Result<std::string> page_event_script(std::string_view name, std::string_view payload_json) {
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not JSON");
  return "window.__quillmarEmit && window.__quillmarEmit(" +
         dump(nlohmann::json(std::string(name))) + "," + dump(payload) + ")";
}

std::optional<PageCall> split_page_call(std::string_view text) {
  constexpr std::size_t kMaxIdSize = 64;
  // Only the first 65 characters are searched, so a colon is found at index 64 at the latest and
  // an id has at most 64 characters. In "7:a:b" the id is "7" and the rest "a:b", since only the
  // first colon divides.
  const std::size_t colon = text.substr(0, kMaxIdSize + 1).find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, colon);
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  return PageCall{id, text.substr(colon + 1)};
}

namespace {

// End of the run from `at` of ASCII bytes other than NUL, eight at a time:
// answers are mostly that.
std::size_t plain_ascii_end(std::string_view text, std::size_t at) {
  // Tests eight bytes with two masks: word & kHigh shows a byte of 0x80 or more, and (word -
  // kOnes) & ~word & kHigh is nonzero exactly when some byte is zero. It is a yes or no for the
  // whole word, so byte order does not matter, and the byte loop below finds the exact place.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, as `at` need not be aligned for a 64-bit
    // load.
    std::memcpy(&word, text.data() + at, 8);
    if (((word & kHigh) | ((word - kOnes) & ~word & kHigh)) != 0) break;
    at += 8;
  }
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0 || byte >= 0x80) break;
    ++at;
  }
  return at;
}

// Does no checking: the bytes must be a valid sequence of two to four, which escaped_answer_size
// has established before escape_in_place calls this. E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C =
// 0x20AC.
char32_t code_point_of(const char* sequence, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(sequence[i] & 0x3F); };
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (length == 2) return (static_cast<char32_t>(lead & 0x1F) << 6) | byte(1);
  if (length == 3) return (static_cast<char32_t>(lead & 0x0F) << 12) | (byte(1) << 6) | byte(2);
  return (static_cast<char32_t>(lead & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
}

constexpr std::size_t kUnitEscapeSize = 6;

// Writes exactly six bytes with no terminator, so it can fill a gap inside a larger buffer. The
// unit has to fit 16 bits; higher bits would be dropped, which is why larger code points arrive as
// two surrogates.
void put_unit_escape(char* at, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[kUnitEscapeSize] = {'\\',
                                        'u',
                                        kHex[(unit >> 12) & 0xF],
                                        kHex[(unit >> 8) & 0xF],
                                        kHex[(unit >> 4) & 0xF],
                                        kHex[unit & 0xF]};
  std::memcpy(at, escape, sizeof escape);
}

// Start of the run ending at `end` of ASCII bytes other than NUL, eight at
// a time.
std::size_t plain_ascii_start(std::string_view text, std::size_t end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end - 8, 8);
    if (((word & kHigh) | ((word - kOnes) & ~word & kHigh)) != 0) break;
    end -= 8;
  }
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte == 0 || byte >= 0x80) break;
    --end;
  }
  return end;
}

// Size of the escaped form, or nothing when `answer` is not UTF-8.
std::optional<std::size_t> escaped_answer_size(std::string_view answer) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t run = plain_ascii_end(answer, at);
    size += run - at;
    if (run == answer.size()) break;
    if (answer[run] == '\0') {
      size += 6;
      at = run + 1;
      continue;
    }
    const std::size_t length = utf8_sequence_length_at(answer, run);
    if (length == 0) return std::nullopt;
    size += length == 4 ? 12 : 6;
    at = run + length;
  }
  return size;
}

// The escaped form of `answer` (UTF-8, `escaped_size` long escaped) in its
// own buffer, which has the room: written from the end, where no escape
// reaches bytes not yet read, so no second copy of the answer is made.
void escape_in_place(std::string& answer, std::size_t escaped_size) {
  // Throughout the loop, write is the escaped size of the first read bytes. No character shrinks
  // when escaped, so write never falls below read and the unread part stays intact. For "aé" read
  // starts at 3 and write at 7; the escape fills bytes 1 to 6, and 'a' stays at 0.
  std::size_t read = answer.size();
  std::size_t write = escaped_size;
  // The caller has ensured the capacity, so this does not reallocate; a reallocation would leave
  // the old text behind in a freed buffer.
  answer.resize(escaped_size);
  char* const data = answer.data();
  const std::string_view original(data, read);
  while (read > 0) {
    const std::size_t run = plain_ascii_start(original, read);
    write -= read - run;
    // The run and its destination can overlap when the text has shifted by less than the run's
    // length, so memcpy would not do.
    std::memmove(data + write, data + run, read - run);
    read = run;
    if (read == 0) break;
    std::size_t lead = read - 1;
    // A raw NUL is replaced by the escape for U+FFFD rather than by its own.
    if (data[lead] == '\0') {
      write -= kUnitEscapeSize;
      put_unit_escape(data + write, 0xFFFD);
      read = lead;
      continue;
    }
    while ((static_cast<unsigned char>(data[lead]) & 0xC0) == 0x80) --lead;
    // Read before the escape is written over it.
    const char32_t c = code_point_of(data + lead, read - lead);
    if (c < 0x10000) {
      write -= kUnitEscapeSize;
      put_unit_escape(data + write, c);
    } else {
      write -= 2 * kUnitEscapeSize;
      // Code points from 0x10000 up need a surrogate pair. For U+1F600 the offset is 0xF600: its
      // upper bits, 0x3D, give D83D, and its lower ten, 0x200, give DE00.
      put_unit_escape(data + write, 0xD800 + ((c - 0x10000) >> 10));
      put_unit_escape(data + write + kUnitEscapeSize, 0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    read = lead;
  }
}

}  // namespace

std::string page_answer_text(std::string& answer) {
  if (plain_ascii_end(answer, 0) == answer.size()) return std::move(answer);
  std::string text;
  if (const auto escaped_size = escaped_answer_size(answer)) {
    // A heap buffer with the room (answers are written with some to spare)
    // is taken over; a local one would stay behind unwiped in `answer`.
    if (answer.capacity() >= *escaped_size && answer.capacity() > std::string().capacity()) {
      escape_in_place(answer, *escaped_size);
      return std::move(answer);
    }
    // Else a copy given the whole room first, escaped there the same way.
    text.reserve(*escaped_size);
    // The reserve above makes both this copy and the later growth fit one buffer.
    text.assign(answer);
    escape_in_place(text, *escaped_size);
  } else {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
    const auto plain = [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte != 0 && byte < 0x80;
    };
    // Text that is not valid UTF-8 is judged byte by byte: each NUL or non-ASCII byte becomes a
    // U+FFFD of three bytes, even those of characters that were valid. The size is counted first
    // so that appending does not reallocate and leave partial copies behind.
    std::size_t size = 0;
    for (const char c : answer) size += plain(c) ? 1 : kReplacement.size();
    text.reserve(size);
    for (const char c : answer) {
      if (plain(c)) {
        text += c;
      } else {
        text.append(kReplacement);
      }
    }
  }
  // Reached only when the result was built in a second buffer, so the original still holds the
  // answer.
  wipe(answer);
  return text;
}

// ---- running them -----------------------------------------------------------

// One request of one window; `respond` is called once.
struct PageBridge::Run {
  // Run borrows everything and lives only for the visit in on_message. Work that finishes later
  // has to move `respond` out and copy the label, as these references and the view may be dead by
  // then.
  PageBridge& bridge;
  std::string_view label;
  InvokeResponder& respond;

  void operator()(page_request::Invoke& request) const {
    // The core promises one answer; this makes sure the page never sees two.
    auto once = std::make_shared<InvokeResponder>(std::move(respond));
    InvokeCall call;
    call.command = std::move(request.command);
    call.payload = std::move(request.payload);
    // Copies of this callback share one responder. It is taken out and cleared before it is
    // called, so a further answer, even one made from inside deliver, finds it empty and is
    // dropped.
    call.respond = [once](InvokeAnswer answer) {
      if (*once) {
        auto deliver = std::move(*once);
        *once = nullptr;
        deliver(std::move(answer));
      }
    };
    bridge.handlers_.on_invoke(std::move(call));
  }
  void operator()(page_request::DestroyWindow&) const {
    auto state = bridge.windows_.find(label);
    // Succeeds once per close request: on_close_requested sets the flag, and it is cleared here,
    // before the window goes.
    if (state == bridge.windows_.end() || !state->second.close_pending) {
      return respond(rejected("not allowed"));
    }
    state->second.close_pending = false;
    respond(resolved("null"));
    // Drops the window's page state through forget_window: nothing after this.
    (void)bridge.shell_.destroy_window(label);
  }
  void operator()(page_request::CloseListeners& request) const {
    auto state = bridge.windows_.find(label);
    // A window has no state until its page first reports a count, so the entry is made here.
    if (state == bridge.windows_.end()) state = bridge.windows_.emplace(label, PageState{}).first;
    state->second.close_listeners = request.count;
    respond(resolved("null"));
  }
  void operator()(page_request::WriteClipboard& request) const {
    const Status written = bridge.shell_.write_clipboard_text(request.text);
    // Copied text is mostly a password.
    wipe(request.text);
    respond(status_answer(written));
  }
  void operator()(page_request::ReadClipboard&) const {
    bridge.shell_.request_clipboard_text([respond = std::move(respond)](auto text) {
      respond(resolved(text ? dump(*text) : "null"));
    });
  }
  void operator()(page_request::OpenPanel& request) const {
    // The panel may answer after the request is gone, so `multiple` is copied into the callback.
    // It decides the answer's shape: an array, even for a single path, or just one string. No
    // choice gives null.
    bridge.shell_.show_open_panel(
        request.options,
        [respond = std::move(respond), multiple = request.options.multiple](auto paths) {
          if (!paths) return respond(resolved("null"));
          respond(resolved(multiple ? dump(*paths) : dump(paths->front())));
        });
  }
  void operator()(page_request::SavePanel& request) const {
    bridge.shell_.show_save_panel(request.options, [respond = std::move(respond)](auto path) {
      respond(resolved(path ? dump(*path) : "null"));
    });
  }
  void operator()(page_request::OpenUrl& request) const {
    respond(status_answer(bridge.shell_.open_url(request.url)));
  }
  void operator()(page_request::RenewPage& request) const {
    respond(resolved("null"));
    // Handed to the loop's next turn: this call's answer goes out before
    // the page and its process end.
    (void)bridge.shell_.post_to_main_thread(
        [&shell = bridge.shell_, label = std::string(label), request = std::move(request)] {
          (void)shell.renew_page(label, request.state, request.status);
        });
  }
  void operator()(page_request::HideWindow&) const {
    respond(status_answer(bridge.shell_.hide_window(label)));
  }
  void operator()(page_request::QueryWindow& request) const {
    const auto state = bridge.shell_.window_state(label);
    if (!state) return respond(rejected(state.error()));
    // Whatever is neither focused nor visible is answered as minimized, so a new WindowQuery value
    // needs its own case here.
    const bool value = request.query == page_request::WindowQuery::focused   ? state->focused
                       : request.query == page_request::WindowQuery::visible ? state->visible
                                                                             : state->minimized;
    respond(resolved(value ? "true" : "false"));
  }
  void operator()(page_request::AnswerLater& request) const {
    // The thread owns the responder and the request, since the Run is gone before it wakes. The
    // answer is therefore given on that thread, not on the one that received the message.
    std::thread([respond = std::move(respond), request = std::move(request)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.delay_ms));
      respond(resolved(dump(nlohmann::json(request.text))));
    }).detach();
  }
};

void PageBridge::on_message(std::string_view window_label, std::string_view message,
                            InvokeResponder respond) {
  auto request = parse_page_request(window_label, message);
  if (!request) return respond(rejected(request.error()));
  // The request is visited as an lvalue, so the handlers can move its strings out or wipe them in
  // place.
  std::visit(Run{*this, window_label, respond}, *request);
}

// The handler is asked first, and its true ends the matter without the page hearing of it. The
// page is asked only if it has reported at least one listener; otherwise false is returned and no
// close is left pending.
bool PageBridge::on_close_requested(std::string_view window_label) {
  if (handlers_.on_close_requested(window_label)) return true;
  const auto state = windows_.find(window_label);
  if (state == windows_.end() || state->second.close_listeners <= 0) return false;
  // The page decides; it finishes the close through "window.destroy".
  state->second.close_pending = true;
  (void)shell_.emit_event("window:close-requested", "null");
  return true;
}

// Drops the listener count and any pending close, so a later window with the same label starts
// afresh. A label with no state is fine.
void PageBridge::forget_window(std::string_view window_label) {
  const auto state = windows_.find(window_label);
  if (state != windows_.end()) windows_.erase(state);
}

}  // namespace quillmar

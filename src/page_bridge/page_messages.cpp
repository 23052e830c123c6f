// Reading the page's messages: command calls and shell operations, their
// arguments checked, without leaving a password in a parser's buffers; the
// event script and the call's id.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "common/secret.h"
#include "page_bridge/page_bridge.h"
#include "page_bridge/page_json.h"

namespace quillmar {

namespace {

using json = nlohmann::json;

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
  if (op == "window.close_listeners") {
    const auto count = args.find("count");
    return CloseListeners{count != args.end() && count->is_number_integer() ? count->get<int>()
                                                                            : 0};
  }
  const auto dot = op.find('.');
  if (dot == std::string::npos ||
      !page_operation_allowed(window_label, op.substr(0, dot), op.substr(dot + 1))) {
    return fail("not allowed");
  }
  if (op == "clipboard.write_text") {
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return fail("invalid text");
    return WriteClipboard{text->get<std::string>()};
  }
  if (op == "clipboard.read_text") return ReadClipboard{};
  if (op == "dialog.open") return OpenPanel{read_dialog_options(args)};
  if (op == "dialog.save") return SavePanel{read_dialog_options(args)};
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
      text->reset();
      if (r.peek() == qj::Token::kString) {
        std::string value;
        if (!r.read_string(value)) return fail("invalid message");
        *text = std::move(value);
        continue;
      }
    }
    const std::size_t start = r.offset();
    if (!r.skip_value()) return fail("invalid message");
    if (key == "payload") payload = message.substr(start, r.offset() - start);
  }
  if (!r.finish() || kind != "invoke" || !command) return fail("invalid message");
  return page_request::Invoke{std::move(*command),
                              payload ? std::string(*payload) : std::string("{}")};
}

// The clipboard's text, the one shell call that carries a secret (a copied
// password), read as the command calls are: {"kind":"shell",
// "op":"clipboard.write_text","args":{"text":…}} and nothing else.
std::optional<page_request::WriteClipboard> read_clipboard_write(std::string_view message) {
  namespace qj = quillmar::json;
  qj::Reader r(message);
  if (r.peek() != qj::Token::kObject || !r.begin_object()) return std::nullopt;
  std::optional<std::string> kind, op;
  std::optional<page_request::WriteClipboard> write;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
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
        if (!write) write.emplace();
        if (!r.read_string(write->text)) return std::nullopt;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
  }
  if (!r.finish() || kind != "shell" || op != "clipboard.write_text" || !write) {
    if (write) wipe(write->text);
    return std::nullopt;
  }
  return write;
}

}  // namespace

Result<PageRequest> parse_page_request(std::string_view window_label, std::string_view message) {
  if (message.size() > kMaxPageMessageBytes) return fail("invalid message");
  // The tree's writer recurses: no message deeper than the dispatcher's
  // budget for a payload (one level more for the envelope) reaches it.
  const bool deep =
      !quillmar::json::check_nesting(message, quillmar::json::kDefaultNestingBudget + 1);
  auto invoke = read_invoke_message(message);
#ifdef QUILLMAR_TEST_HOOKS
  const bool answer_later =
      invoke && std::get<page_request::Invoke>(*invoke).command == "test_answer_later";
#else
  constexpr bool answer_later = false;
#endif
  if (deep || (invoke && !answer_later)) return invoke;
  if (auto write = read_clipboard_write(message)) {
    if (!page_operation_allowed(window_label, "clipboard", "write_text")) {
      wipe(write->text);
      return fail("not allowed");
    }
    return std::move(*write);
  }
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  // Calls carry passwords and record fields: the tree goes on every way out.
  struct WipeTree {
    nlohmann::json& tree;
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
      return page_request::AnswerLater{std::clamp(delay->get<int>(), 0, 600000),
                                       text->get<std::string>()};
    }
#endif
    return page_request::Invoke{command->get<std::string>(),
                                payload == parsed.end() ? "{}" : page_json::dump(*payload)};
  }
  if (kind != parsed.end() && *kind == "shell") {
    const auto op = parsed.find("op");
    const auto args = parsed.find("args");
    if (op == parsed.end() || !op->is_string()) return fail("invalid message");
    return read_shell_operation(
        window_label, op->get<std::string>(),
        args != parsed.end() && args->is_object() ? *args : nlohmann::json::object());
  }
  return fail("invalid message");
}

Result<std::string> page_event_script(std::string_view name, std::string_view payload_json) {
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("event payload is not JSON");
  return "window.__quillmarEmit && window.__quillmarEmit(" +
         page_json::dump(nlohmann::json(std::string(name))) + "," + page_json::dump(payload) + ")";
}

std::optional<PageCall> split_page_call(std::string_view text) {
  constexpr std::size_t kMaxIdSize = 64;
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

}  // namespace quillmar

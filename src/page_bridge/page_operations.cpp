// What a page may do: the operations granted to the main window and the
// opener's scope.
#include <algorithm>
#include <string_view>
#include <vector>

#include "page_bridge/page_bridge.h"
#include "platform/app_context.h"

namespace quillmar {

namespace {

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the place of the last "*" met in the pattern, npos until there is one, and `mark` is
  // where in the text the characters after that star are being tried. For "mailto:*" against
  // "mailto:a", seven characters match one by one, the star is noted at 7 with `mark` 7, and the
  // "a" is then given to the star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal match, so a "*" in the text cannot use up the pattern's star as an
    // ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, or with the pattern used up, the last star swallows one more character and
      // the rest of the pattern is tried again from there. `mark` only grows, so the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever is left of the pattern must be stars, which match an empty
  // run: "mailto:" alone passes "mailto:*", while an empty text fails at the "m".
  return p == pattern.size();
}

}  // namespace

// A grant is not an implementation: parse_page_request() answers "not supported" for an entry that
// read_shell_operation() has no branch for, and a branch behind its check stays out of reach
// without an entry here. "window.destroy" and "window.close_listeners" are answered before that
// check, so they are not listed.
const std::vector<PageOperation>& granted_page_operations() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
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

// Refuses whatever is not listed. Both names are compared whole and with case; as callers split at
// the first dot, "window.is_focused" is looked up as "window" and "is_focused".
bool page_operation_allowed(std::string_view window_label, std::string_view group,
                            std::string_view name) {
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

}  // namespace quillmar

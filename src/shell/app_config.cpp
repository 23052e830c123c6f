#include "shell/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quillmar {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> version_number(std::string_view text) {
  if (!is_digits(text))
    return fail(fmt::format("unexpected character in version number `{}`", text));
  if (text.size() > 1 && text[0] == '0') return fail("invalid leading zero in version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return fail("version number too large");
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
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
  return p == pattern.size();
}

std::string join_sources(std::string_view directive, const std::vector<std::string>& sources) {
  std::string out(directive);
  for (const auto& source : sources) {
    out += ' ';
    out += source;
  }
  return out;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build)) return fail("invalid build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return fail("invalid pre-release");
    core = core.substr(0, dash);
  }
  std::uint64_t* slots[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("expected MAJOR.MINOR.PATCH");
    auto number = version_number(core.substr(0, dot));
    if (!number) return Err{number.error()};
    *slots[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

Result<LoopbackUrl> parse_dev_server_url(std::string_view text) {
  LoopbackUrl url;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto port_colon = authority.rfind(':');
  std::string_view host = authority.substr(0, port_colon);
  if (host.empty()) return fail("empty host");
  url.host = std::string(host);
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::string AppContext::content_security_policy(bool development) const {
  std::string ipc_http = "http://" + origins.ipc_host;
  std::string ipc_https = "https://" + origins.ipc_host;
  std::vector<std::string> default_src = {"'self'", "customprotocol:", "asset:"};
  std::vector<std::string> connect_src = {"ipc:", ipc_http, ipc_https};
  std::vector<std::string> img_src = {"'self'", "asset:", origins.asset_origin, "data:", "blob:"};
  std::vector<std::string> style_src = {"'self'", "'unsafe-inline'"};
  if (development) {
    std::string origin = fmt::format("http://{}:{}", dev_server.host, dev_server.port);
    default_src.push_back(origin);
    connect_src.push_back(origin);
    connect_src.push_back(fmt::format("ws://{}:{}", dev_server.host, dev_server.port));
    style_src.push_back(origin);
  }
  // Scripts fall under default-src; the injected bridge script's hash joins it.
  if (assets != nullptr && !assets->global_script_hash().empty()) {
    default_src.emplace_back(assets->global_script_hash());
  }
  std::vector<std::string> directives = {
      join_sources("default-src", default_src),
      join_sources("connect-src", connect_src),
      join_sources("img-src", img_src),
      join_sources("style-src", style_src),
      "font-src 'self' data:",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
  };
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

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
      {"window", "internal_toggle_maximize"},
  };
  return operations;
}

bool AppContext::page_operation_allowed(std::string_view window_label, std::string_view group,
                                        std::string_view name) const {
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

Result<AppContext> build_app_context_from(const EmbeddedAssets* assets,
                                          std::string_view version_text,
                                          std::string_view dev_server_url) {
  AppContext context;
  auto dev = parse_dev_server_url(dev_server_url);
  if (!dev) return Err{dev.error()};
  auto version = parse_semantic_version(version_text);
  if (!version) return Err{version.error()};
  context.identifier = std::string(kAppIdentifier);
  context.product_name = std::string(kProductName);
  context.version_text = std::string(version_text);
  context.version = *std::move(version);
  context.package_name = std::string(kPackageName);
  context.package_description = std::string(kPackageDescription);
  context.executable_name = std::string(kExecutableName);
  context.dev_server = *std::move(dev);
  context.assets = assets;
  return context;
}

Result<AppContext> build_app_context(const EmbeddedAssets* assets) {
  return build_app_context_from(assets, kAppVersion, kDevServerUrl);
}

}  // namespace quillmar

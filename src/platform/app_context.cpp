/*
 * Builds the content-security policy string from the context's origins, its development server
 * address and the script hash of the asset table. Each source list starts with fixed entries,
 * gains the development origin or the hash where that applies, and is then joined into one
 * directive; the directives are joined last.
 */
#include "platform/app_context.h"

#include <fmt/format.h>

#include <vector>

namespace quillmar {
namespace {

std::string join_sources(std::string_view directive, const std::vector<std::string>& sources) {
  std::string out(directive);
  for (const auto& source : sources) {
    out += ' ';
    out += source;
  }
  return out;
}

}  // namespace

std::string AppContext::content_security_policy(bool development) const {
  std::string ipc_http = "http://" + origins.ipc_host;
  std::string ipc_https = "https://" + origins.ipc_host;
  std::vector<std::string> default_src = {"'self'", "customprotocol:", "asset:"};
  std::vector<std::string> connect_src = {"ipc:", ipc_http, ipc_https};
  std::vector<std::string> img_src = {"'self'", "asset:", origins.asset_origin, "data:", "blob:"};
  std::vector<std::string> style_src = {"'self'", "'unsafe-inline'"};
  // A specific directive such as connect-src replaces default-src for its kind of request and does
  // not add to it, so the origin has to go into each list by itself.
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
    // The separator goes before every directive but the first, so the value has no trailing "; ".
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace quillmar

/*
 * Reduces web addresses to one canonical form and decides from it whether a bridge request's page,
 * frame and form target belong together. normalize_origin does the reduction and keeps no state.
 * verify_request_context runs it on the page address and on the payload's frame and top origins,
 * then returns the page; check_form_action_origin takes such a page and holds the form's target
 * against it. Origins are compared as whole strings, so scheme, host and port must all agree.
 */
#include "browser_integration/origin.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "browser_integration/protocol.h"
#include "browser_integration/url_parse.h"
#include "common/json/value.h"
#include "common/text.h"
#include "public_suffix/public_suffix.h"

namespace quillmar {
namespace {

constexpr std::size_t kMaxOriginInput = 4096;

Err<std::string> refuse_origin(std::string_view code) { return fail(std::string(code)); }

// Bytes outside A-Z stay as they are, so UTF-8 sequences survive when this runs before the IDNA
// conversion.
void origin_lower_ascii_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void origin_drop_trailing_dots(std::string& text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
}

// Dotted-decimal IPv4 or textual IPv6.
bool origin_is_ip_literal(const std::string& host) {
  // Room for an IPv6 address, the larger of the two; only the return value is used.
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool origin_has_ace_label(std::string_view host) {
  std::size_t start = 0;
  // With `<=`, a host ending in a dot gives one last empty label, and the search then finds no dot
  // and ends the loop.
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.size() >= 4 && label.starts_with("xn--")) return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

Result<NormalizedUrl> normalize_origin(std::string_view text) {
  // Both tests see the untrimmed text: surrounding blanks count towards the limit, and a control
  // character at either end is refused, not trimmed away.
  if (text.size() > kMaxOriginInput || has_control_character(text)) {
    return refuse_origin("url_invalid");
  }
  auto parsed = parse_url(trim_white_space(text));
  if (!parsed) {
    // The host's IDNA conversion runs inside the parser; its failure keeps
    // its own code.
    return refuse_origin(parsed.error() == UrlParseFailure::kIdna ? "url_idn_invalid"
                                                                  : "url_invalid");
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return refuse_origin("url_scheme_not_allowed");
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return refuse_origin("url_scheme_not_allowed");
  }
  if (!parsed->host_kind || parsed->host.empty()) return refuse_origin("url_host_missing");

  // Brackets go first, then trailing dots: "[::1]" becomes "::1". A host made only of these
  // characters ends up empty and is refused.
  std::string reduced = parsed->host;
  std::size_t first = 0;
  while (first < reduced.size() && (reduced[first] == '[' || reduced[first] == ']')) ++first;
  reduced.erase(0, first);
  while (!reduced.empty() && (reduced.back() == '[' || reduced.back() == ']')) reduced.pop_back();
  origin_drop_trailing_dots(reduced);
  origin_lower_ascii_in_place(reduced);
  if (reduced.empty()) return refuse_origin("url_host_missing");

  auto ascii = uts46_to_ascii(reduced);
  if (!ascii) return refuse_origin("url_idn_invalid");
  NormalizedUrl out;
  out.scheme = parsed->scheme;
  out.host = std::move(*ascii);
  // Repeated on the converted text, because this is the form that later comparisons use.
  origin_drop_trailing_dots(out.host);
  origin_lower_ascii_in_place(out.host);
  if (out.host.empty()) return refuse_origin("url_host_missing");
  out.host_unicode = uts46_to_unicode(out.host);

  out.is_ip = *parsed->host_kind == UrlHostKind::kIpv4 ||
              *parsed->host_kind == UrlHostKind::kIpv6 || origin_is_ip_literal(out.host);
  // The leading dot matters: "app.localhost" matches, "mylocalhost" does not.
  out.is_localhost =
      out.host == "localhost" || (out.host.size() > 9 && out.host.ends_with(".localhost"));
  // The parser already drops the scheme's default port.
  if (parsed->port) {
    out.port = parsed->port;
    out.non_default_port = true;
  }
  const bool bracketed = out.host.find(':') != std::string::npos;
  const std::string origin_host = bracketed ? "[" + out.host + "]" : out.host;
  out.origin = out.port ? fmt::format("{}://{}:{}", out.scheme, origin_host, *out.port)
                        : fmt::format("{}://{}", out.scheme, origin_host);
  out.url = out.origin + (parsed->path.empty() ? std::string("/") : parsed->path);
  // IP addresses and localhost names have no registrable domain, so base_domain stays unset for
  // them.
  if (!out.is_ip && !out.is_localhost) {
    if (auto domain = registrable_domain(out.host); domain && is_valid_utf8(domain->name)) {
      out.base_domain = std::string(domain->name);
    }
  }
  out.is_idn = out.host_unicode != out.host;
  out.has_punycode = origin_has_ace_label(out.host);
  return out;
}

Result<NormalizedUrl> verify_request_context(const BrowserRequest& request) {
  auto page = normalize_origin(request.normalized_url);
  if (!page) return page;
  if (request.normalized_url != page->url) {
    std::string_view bare = request.normalized_url;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (bare != page->origin) return refuse_origin("url_not_normalized");
  }

  const std::string_view payload_text = trim_white_space(request.payload);
  if (!payload_text.starts_with('{')) return page;
  auto payload = json::parse(payload_text);
  if (!payload || !payload->is_object()) return page;
  const auto frame_origin = payload->find("frameOrigin");
  if (frame_origin == payload->end() || !frame_origin->is_string()) return page;

  auto frame = normalize_origin(frame_origin->get_ref<const std::string&>());
  if (!frame) return Err{std::move(frame).error()};
  // Without a topOrigin string, the page's own origin stands in for the top level.
  std::string top_origin = page->origin;
  if (const auto top = payload->find("topOrigin"); top != payload->end() && top->is_string()) {
    auto top_url = normalize_origin(top->get_ref<const std::string&>());
    if (!top_url) return Err{std::move(top_url).error()};
    top_origin = std::move(top_url->origin);
  }
  if (request.frame_id != 0 && frame->origin != top_origin) {
    return refuse_origin("cross_origin_frame_blocked");
  }
  if (frame->origin != page->origin) return refuse_origin("frame_context_changed");
  return page;
}

Status check_form_action_origin(const json::Value& payload, const NormalizedUrl& page) {
  if (!payload.is_object()) return {};
  const auto action = payload.find("actionOrigin");
  if (action == payload.end() || !action->is_string()) return {};
  const std::string& text = action->get_ref<const std::string&>();
  // A blank action counts as absent and never reaches normalize_origin.
  if (is_blank(text)) return {};
  auto target = normalize_origin(text);
  if (!target) return Err{std::move(target).error()};
  if (target->origin != page.origin) return fail("cross_origin_form_action_blocked");
  return {};
}

}  // namespace quillmar

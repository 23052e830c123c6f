/*
 * Strictly parses the version and development server texts and gathers them, with the identity
 * constants, into one AppContext. build_app_context passes the compiled-in texts to
 * build_app_context_from, which runs both parsers before it fills a single field, so a bad text
 * yields an error and no half-filled context. The parsers share no state and report each refusal
 * as the text of a failed Result.
 */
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

// "0" and "10" pass, "01" and the empty text do not.
Result<std::uint64_t> version_number(std::string_view text) {
  if (!is_digits(text))
    return fail(fmt::format("unexpected character in version number `{}`", text));
  if (text.size() > 1 && text[0] == '0') return fail("invalid leading zero in version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so what fails here is overflow: 18446744073709551615 still fits, one
  // more does not.
  if (ec != std::errc() || end != text.data() + text.size())
    return fail("version number too large");
  return value;
}

// Dot-separated parts of ASCII letters, digits and hyphens, none of them empty: "rc.1" passes,
// "rc..1" does not.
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
    // After a trailing dot this equals the text's length, so the next part is empty and "rc." is
    // refused.
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build part is cut off first because it may itself contain a hyphen: "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre-release "rc.1", then core "1.2.3".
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
    // The end check refuses "80x", and the range is tested on the wider type, before the cast
    // below could cut 65536 down to 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

Result<AppContext> build_app_context_from(const EmbeddedAssets* assets,
                                          std::string_view version_text,
                                          std::string_view dev_server_url) {
  AppContext context;
  // Parsed first, so its error is the one reported when both texts are bad.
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

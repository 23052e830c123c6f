// The configuration compiled into the application: identity, the page's
// content-security policy, the shell operations the page may call, the
// opener scope and the embedded web-UI files. Built once before the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kAppIdentifier = "com.quillmar.vault";
inline constexpr std::string_view kProductName = "Quillmar";
inline constexpr std::string_view kAppVersion = "0.1.89";
inline constexpr std::string_view kPackageName = "Quillmar";
inline constexpr std::string_view kPackageDescription =
    "Local-first password manager for Windows and macOS";
inline constexpr std::string_view kExecutableName = "corvantel-vault";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kMainWindowLabel = "main";

// One embedded web-UI file, Brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;       // "/index.html"
  std::string_view mime_type;  // "text/html"
  const std::uint8_t* brotli = nullptr;
  std::size_t brotli_size = 0;
};

// The generated asset table (built by the GTK side's build step).
class EmbeddedAssets {
 public:
  virtual ~EmbeddedAssets() = default;
  // The file at `path` ("/index.html" or "index.html"), nullptr when absent.
  virtual const EmbeddedAsset* find(std::string_view path) const = 0;
  // The hash source ("'sha256-…'") of the script the shell injects into every
  // page; empty when the build has none.
  virtual std::string_view global_script_hash() const = 0;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct LoopbackUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};
// The development server address: scheme://host[:port]/path.
Result<LoopbackUrl> parse_dev_server_url(std::string_view text);

// The origins the policy names; the shell decides them (see the GTK side).
struct ShellOrigins {
  std::string ipc_host = "ipc.localhost";  // listed as http:// and https://
  std::string asset_origin = "http://asset.localhost";
};

// One page-callable shell operation: group and name.
struct PageOperation {
  std::string_view group;
  std::string_view name;
};

class AppContext {
 public:
  std::string identifier;
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string package_name;
  std::string package_description;
  std::string executable_name;
  LoopbackUrl dev_server;
  ShellOrigins origins;
  const EmbeddedAssets* assets = nullptr;  // not owned; lives for the process

  // The policy header value: nine directives joined by "; ". The global
  // script hash, when present, is added to the script sources (default-src).
  std::string content_security_policy(bool development = false) const;
  // True when the window `label` may call `group`/`name` from the page.
  bool page_operation_allowed(std::string_view window_label, std::string_view group,
                              std::string_view name) const;
};

// The operations granted to the window "main" (98).
const std::vector<PageOperation>& granted_page_operations();

// The opener scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

// Assembles the configuration. Fails only when the built-in development
// server address or version text does not parse (start-up then ends with 101).
Result<AppContext> build_app_context(const EmbeddedAssets* assets);
// The same with other built-in texts, so the failure path can be tested.
Result<AppContext> build_app_context_from(const EmbeddedAssets* assets,
                                          std::string_view version_text,
                                          std::string_view dev_server_url);

}  // namespace quillmar

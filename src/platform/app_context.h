// What the desktop shell needs to know of the application: its identity, the
// page's content-security policy and the embedded web-UI files. The core
// fills it (shell/app_config.h); the asset table and the shell read it, so it
// lives below all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar {

// The label of the one page window.
inline constexpr std::string_view kMainWindowLabel = "main";

// One embedded web-UI file, Brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;       // "/index.html"
  std::string_view mime_type;  // "text/html"
  const std::uint8_t* brotli = nullptr;
  std::size_t brotli_size = 0;
};

// The generated asset table (assets/asset_table.h).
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

struct LoopbackUrl {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

// The origins the policy names; the shell decides them (see the GTK side).
struct ShellOrigins {
  std::string ipc_host = "ipc.localhost";  // listed as http:// and https://
  std::string asset_origin = "http://asset.localhost";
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
};

}  // namespace quillmar

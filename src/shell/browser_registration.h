// The browser integration's device-local files as the application shell
// needs them: "registration.json" (extension ids and preferences), the
// native-messaging manifests of Chrome and Edge, the integration status and
// the start-up refresh of installed manifests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/native_host.h"
#include "browser_integration/protocol.h"
#include "common/json/stored.h"
#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kNativeHostName = "com.quillmar.browser";
// The product's own extension, always allowed in the Chrome manifest.
inline constexpr std::string_view kDefaultBrowserExtensionId = "hmcbpgjokmfelnadipbeogjlkecfnmhd";

struct BrowserPreferences {
  bool allow_save_new_login = true;
  bool allow_password_update = true;
  std::string default_match_mode = "exact_host";
  std::uint16_t clipboard_clear_seconds = 30;

  QUILLMAR_JSON_STORED_TYPE(BrowserPreferences);
  bool operator==(const BrowserPreferences&) const = default;
};

struct RegistrationConfig {
  std::string chrome_extension_id = std::string(kDefaultBrowserExtensionId);
  std::string edge_extension_id;
  BrowserPreferences preferences;

  QUILLMAR_JSON_STORED_TYPE(RegistrationConfig);
  // Two-space indented file form, no newline after the closing brace.
  std::string write_json_pretty() const;
  bool operator==(const RegistrationConfig&) const = default;
};

struct BrowserIntegrationStatus {
  bool chrome_registered = false;
  bool edge_registered = false;
  std::string host_version;
  std::uint32_t protocol_version = kBridgeProtocolVersion;
  std::string host_path;
  std::string manifest_path;
  std::string chrome_extension_id;
  std::string edge_extension_id;
  bool path_valid = false;
  BrowserPreferences preferences;

  // camelCase outer keys, snake_case preference keys.
  void write_json(std::string& out) const;
};

// Where the integration's files live; the defaults come from the home and
// application data directories and the running executable.
struct BrowserPaths {
  std::filesystem::path data_dir;  // the application data directory
  std::filesystem::path home;      // empty: manifests relative to the working directory
  // "<directory of the executable>/quillmar-browser-host"; none when unknown.
  std::optional<std::filesystem::path> host_binary;
};
BrowserPaths default_browser_paths();

std::filesystem::path browser_integration_dir(const BrowserPaths& paths);
std::filesystem::path registration_config_path(const BrowserPaths& paths);
// "chrome" selects Chrome, every other key Edge.
std::filesystem::path native_host_manifest_path(const BrowserPaths& paths,
                                                std::string_view browser);

bool is_valid_extension_id(std::string_view id);
std::vector<std::string> allowed_extension_ids(std::string_view chrome_id);
bool is_valid_host_binary(const std::filesystem::path& path);

// Creates the "browser-integration" folder (and missing parents) with mode
// 0700, as every directory of the application.
Status ensure_browser_integration_dir(const BrowserPaths& paths);

// The stored configuration; none when the file is missing; an error when it
// cannot be read or decoded. A blank Chrome id becomes the default one.
Result<std::optional<RegistrationConfig>> read_registration_config(const BrowserPaths& paths);
// The stored configuration, or the defaults whenever it cannot be had.
RegistrationConfig load_registration_config(const BrowserPaths& paths);

// Durable write with mode 0600; every failure answers `failure_code`.
Status write_browser_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 std::string_view failure_code);

Result<std::filesystem::path> write_native_host_manifest(const BrowserPaths& paths,
                                                         std::string_view browser,
                                                         const std::vector<std::string>& ids,
                                                         const std::filesystem::path& host);
Status verify_native_host_manifest_written(const BrowserPaths& paths, std::string_view browser,
                                           const std::filesystem::path& written);
bool native_host_manifest_is_current(const BrowserPaths& paths, std::string_view browser,
                                     const std::vector<std::string>& ids,
                                     const std::filesystem::path& host);

BrowserIntegrationStatus browser_integration_status_snapshot(const BrowserPaths& paths);

// Rewrites the manifests that are installed; silent, never fails.
void refresh_installed_native_host_manifests(const BrowserPaths& paths);

}  // namespace quillmar

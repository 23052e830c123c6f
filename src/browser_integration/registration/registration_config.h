// The integration's device-local settings, "registration.json" in the
// "browser-integration" folder of the data directory: the registered
// extension ids and the user's preferences. Read afresh by every user,
// never cached. Also the integration status and the start-up refresh of the
// manifests that are installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "browser_integration/protocol.h"
#include "browser_integration/registration/manifest.h"
#include "common/json/stored.h"
#include "common/result.h"

namespace quillmar {

struct BrowserPreferences {
  bool allow_save_new_login = true;
  bool allow_password_update = true;
  // Any text is read; the command that saves preferences admits four modes.
  std::string default_match_mode = "exact_host";
  // Any value is read; the command admits 10, 30 and 60.
  std::uint16_t clipboard_clear_seconds = 30;

  QUILLMAR_JSON_STORED_TYPE(BrowserPreferences);
  bool operator==(const BrowserPreferences&) const = default;
};

struct RegistrationConfig {
  std::string chrome_extension_id = std::string(default_browser_extension_id());
  std::string edge_extension_id;
  BrowserPreferences preferences;

  QUILLMAR_JSON_STORED_TYPE(RegistrationConfig);
  // The file form: two-space indented, no newline after the closing brace.
  std::string write_json_pretty() const;
  bool operator==(const RegistrationConfig&) const = default;
};

// What the integration commands answer.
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

  // Compact; camelCase outer keys, snake_case preference keys.
  void write_json(std::string& out) const;
};

std::filesystem::path browser_integration_dir(const BrowserPaths& paths);
std::filesystem::path registration_config_path(const BrowserPaths& paths);

// Creates the "browser-integration" folder and its missing parents with
// mode 0700, and narrows an existing folder to 0700;
// "browser_integration_dir_failed".
Status ensure_browser_integration_dir(const BrowserPaths& paths);

// The stored configuration, none when there is no file; the reading or
// decoding error when it is there but cannot be had, so that a writer can
// leave a damaged file alone. A blank Chrome id becomes the default one.
Result<std::optional<RegistrationConfig>> read_registration_config(const BrowserPaths& paths);
// The lenient load: the stored configuration, or the complete defaults
// whenever it cannot be had (nothing read survives a decoding failure).
RegistrationConfig load_registration_config(const BrowserPaths& paths);
BrowserPreferences load_browser_preferences(const BrowserPaths& paths);

// Never fails: an unknown host path gives an empty `host_path`, `path_valid`
// false and neither browser registered.
BrowserIntegrationStatus browser_integration_status_snapshot(const BrowserPaths& paths);

// At start-up: rewrites the manifests that are installed for the current
// host path and ids; never writes "registration.json"; every failure ends it
// silently.
void refresh_installed_native_host_manifests(const BrowserPaths& paths);

}  // namespace quillmar

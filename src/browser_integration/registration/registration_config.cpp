/*
 * Reads the stored browser registration settings and combines them with the manifests and host
 * program on disk, either to report a status or to renew installed manifests. Reading has two
 * layers: a strict one that passes errors on, and a lenient one over it that falls back to
 * defaults, which both the status and the refresh use. The Describe tables name the JSON keys for
 * decoding, while the indented file form is written by hand with the same keys. No state is held
 * between calls, so each result reflects the files as they were when read.
 */
#include "browser_integration/registration/registration_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/app_version.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "platform/files.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"

namespace quillmar {

namespace json {
// These keys are spelled again in write_registration_preferences. A key renamed in one place must
// be renamed in the other, or a saved preference no longer reads back into its member.
template <>
struct Describe<BrowserPreferences> {
  using T = BrowserPreferences;
  static constexpr std::string_view name = "struct BrowserPreferences";
  static constexpr auto fields =
      std::make_tuple(field("allow_save_new_login", &T::allow_save_new_login),
                      field("allow_password_update", &T::allow_password_update),
                      field("default_match_mode", &T::default_match_mode),
                      field("clipboard_clear_seconds", &T::clipboard_clear_seconds));
};

template <>
struct Describe<RegistrationConfig> {
  using T = RegistrationConfig;
  static constexpr std::string_view name = "struct RegistrationConfig";
  static constexpr auto fields = std::make_tuple(
      field("chrome_extension_id", &T::chrome_extension_id),
      field("edge_extension_id", &T::edge_extension_id), field("preferences", &T::preferences));
};
}  // namespace json

// Placed after the Describe specializations, since a template has to be specialized before the
// first use that would instantiate it.
QUILLMAR_JSON_DEFINE_STORED_TYPE(BrowserPreferences)
QUILLMAR_JSON_DEFINE_STORED_TYPE(RegistrationConfig)

namespace fs = std::filesystem;

namespace {

// Writes the nested object of the file form: members are indented four spaces and the closing
// brace two, because the caller has already written the "preferences" key at depth one.
void write_registration_preferences(std::string& out, const BrowserPreferences& p) {
  out += "{\n    \"allow_save_new_login\": ";
  json::write_bool(out, p.allow_save_new_login);
  out += ",\n    \"allow_password_update\": ";
  json::write_bool(out, p.allow_password_update);
  out += ",\n    \"default_match_mode\": ";
  json::write_string(out, p.default_match_mode);
  out += ",\n    \"clipboard_clear_seconds\": ";
  json::write_uint(out, p.clipboard_clear_seconds);
  out += "\n  }";
}

// A failed status query counts as no file, so a missing path and an unreadable one both give
// false.
bool registration_regular_file_at(const fs::path& path) {
  platform::FileStatus status;
  return platform::file_status(path, status) == 0 && status.regular;
}

}  // namespace

std::string RegistrationConfig::write_json_pretty() const {
  std::string out = "{\n  \"chrome_extension_id\": ";
  json::write_string(out, chrome_extension_id);
  out += ",\n  \"edge_extension_id\": ";
  json::write_string(out, edge_extension_id);
  out += ",\n  \"preferences\": ";
  write_registration_preferences(out, preferences);
  out += "\n}";
  return out;
}

void BrowserIntegrationStatus::write_json(std::string& out) const {
  out += "{\"chromeRegistered\":";
  json::write_bool(out, chrome_registered);
  out += ",\"edgeRegistered\":";
  json::write_bool(out, edge_registered);
  out += ",\"hostVersion\":";
  json::write_string(out, host_version);
  out += ",\"protocolVersion\":";
  json::write_uint(out, protocol_version);
  out += ",\"hostPath\":";
  json::write_string(out, host_path);
  out += ",\"manifestPath\":";
  json::write_string(out, manifest_path);
  out += ",\"chromeExtensionId\":";
  json::write_string(out, chrome_extension_id);
  out += ",\"edgeExtensionId\":";
  json::write_string(out, edge_extension_id);
  out += ",\"pathValid\":";
  json::write_bool(out, path_valid);
  out += ",\"preferences\":";
  preferences.write_json(out);
  out += '}';
}

fs::path browser_integration_dir(const BrowserPaths& paths) {
  return paths.data_dir / "browser-integration";
}

fs::path registration_config_path(const BrowserPaths& paths) {
  return browser_integration_dir(paths) / "registration.json";
}

Status ensure_browser_integration_dir(const BrowserPaths& paths) {
  const fs::path dir = browser_integration_dir(paths);
  if (platform::create_private_directories(dir) != 0) return fail("browser_integration_dir_failed");
  // One made before with a wider mode is narrowed as well.
  if (system_file_ops().set_mode(dir, 0700) != 0) return fail("browser_integration_dir_failed");
  return {};
}

Result<std::optional<RegistrationConfig>> read_registration_config(const BrowserPaths& paths) {
  std::string bytes;
  if (int e = system_file_ops().read_file(registration_config_path(paths), bytes)) {
    // Absence is split from other read errors: ENOENT is a success holding an empty optional,
    // while a permission error, for example, comes back as a failure with the system's message.
    if (e == ENOENT) return std::optional<RegistrationConfig>();
    return fail(std::error_code(e, std::generic_category()).message());
  }
  auto config = json::read_whole_bytes<RegistrationConfig>(bytes);
  if (!config) return Err{std::move(config).error()};
  // The replacement is made in the returned copy; the file keeps its blank id.
  if (is_blank(config->chrome_extension_id)) {
    config->chrome_extension_id = std::string(default_browser_extension_id());
  }
  return std::optional<RegistrationConfig>(std::move(*config));
}

RegistrationConfig load_registration_config(const BrowserPaths& paths) {
  auto stored = read_registration_config(paths);
  // Two tests are needed: the first rules out an error, the second a missing file.
  if (stored && *stored) return std::move(**stored);
  return RegistrationConfig{};
}

BrowserPreferences load_browser_preferences(const BrowserPaths& paths) {
  return load_registration_config(paths).preferences;
}

BrowserIntegrationStatus browser_integration_status_snapshot(const BrowserPaths& paths) {
  const RegistrationConfig config = load_registration_config(paths);
  const fs::path host = native_host_binary_path(paths).value_or(fs::path());
  const fs::path chrome = native_host_manifest_path(paths, "chrome");
  const fs::path edge = native_host_manifest_path(paths, "edge");
  BrowserIntegrationStatus status;
  // The file check comes first, so the manifest's contents are compared only when a regular file
  // is there. Chrome's expected list can hold two ids, the default and a different configured one;
  // Edge's holds just its configured id.
  status.chrome_registered =
      registration_regular_file_at(chrome) &&
      native_host_manifest_is_current(paths, "chrome",
                                      allowed_extension_ids(config.chrome_extension_id), host);
  status.edge_registered =
      registration_regular_file_at(edge) &&
      native_host_manifest_is_current(paths, "edge", {config.edge_extension_id}, host);
  status.host_version = std::string(kAppVersion);
  status.protocol_version = kBridgeProtocolVersion;
  status.host_path = path_text(host);
  // Both paths are reported whether or not the files exist, joined as "<chrome path> | <edge
  // path>".
  status.manifest_path = path_text(chrome) + " | " + path_text(edge);
  status.chrome_extension_id = config.chrome_extension_id;
  status.edge_extension_id = config.edge_extension_id;
  // Tests for a regular file only; execute permission is not considered here.
  status.path_valid = !host.empty() && registration_regular_file_at(host);
  status.preferences = config.preferences;
  return status;
}

void refresh_installed_native_host_manifests(const BrowserPaths& paths) {
  // Both flags are taken before anything is written, and each guards its own rewrite below, so a
  // browser without a manifest does not gain one here.
  const bool chrome = registration_regular_file_at(native_host_manifest_path(paths, "chrome"));
  const bool edge = registration_regular_file_at(native_host_manifest_path(paths, "edge"));
  // A settings file alone passes this test; the folder's mode is then still narrowed, though no
  // manifest is written.
  if (!chrome && !edge && !registration_regular_file_at(registration_config_path(paths))) return;
  if (!ensure_browser_integration_dir(paths)) return;
  const RegistrationConfig config = load_registration_config(paths);
  // The host must exist before any rewrite; otherwise the installed manifests stay as they are.
  auto host = locate_native_host_binary(paths);
  if (!host) return;
  if (chrome) {
    auto written = write_native_host_manifest(
        paths, "chrome", allowed_extension_ids(config.chrome_extension_id), *host);
    // A Chrome failure also skips Edge.
    if (!written || !verify_native_host_manifest_written(paths, "chrome", *written)) return;
  }
  // Edge has no default id to fall back on. If the settings cannot be decoded, the loaded id is
  // empty, this test fails and the installed Edge manifest is left untouched, whereas Chrome's is
  // rewritten with the default id.
  if (edge && is_valid_extension_id(config.edge_extension_id)) {
    auto written = write_native_host_manifest(paths, "edge", {config.edge_extension_id}, *host);
    if (!written) return;
    (void)verify_native_host_manifest_written(paths, "edge", *written);
  }
}

}  // namespace quillmar

/*
 * Keeps the browser integration's settings in registration.json and installs the native-messaging
 * manifests that let Chrome and Edge start the host program. Paths are all derived from one
 * BrowserPaths value, and nothing is cached, so each call looks at the disk again. Settings are
 * read through the JSON field tables but written by hand-built text, so both sides have to agree
 * on the keys. A manifest is written only after its host and ids pass the checks, and the same
 * checks decide whether an installed one counts as current. The status snapshot only reads, while
 * the start-up refresh rewrites manifests that are already there.
 */
#include "shell/browser_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json/codec.h"
#include "common/text.h"
#include "shell/app_config.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"

namespace quillmar {

namespace json {
// These specializations let clipboard_clear_seconds be read as a field. They have to stand before
// the stored-type definitions below, which use them.
template <>
struct IntegerName<std::uint16_t> {
  static constexpr std::string_view text = "u16";
};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};

// The keys here are the ones read from registration.json. write_preferences spells the same four
// by hand, so a key renamed in one place only would no longer survive a save and load.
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

QUILLMAR_JSON_DEFINE_STORED_TYPE(BrowserPreferences)
QUILLMAR_JSON_DEFINE_STORED_TYPE(RegistrationConfig)

namespace fs = std::filesystem;

namespace {

// The opening brace gets no indent because it follows its key on the same line. With an indent of
// two spaces, the keys stand at four and the closing brace at two.
void write_preferences(std::string& out, const BrowserPreferences& p, std::string_view indent) {
  std::string inner = std::string(indent) + "  ";
  out += "{\n";
  out += inner + "\"allow_save_new_login\": ";
  json::write_bool(out, p.allow_save_new_login);
  out += ",\n" + inner + "\"allow_password_update\": ";
  json::write_bool(out, p.allow_password_update);
  out += ",\n" + inner + "\"default_match_mode\": ";
  json::write_string(out, p.default_match_mode);
  out += ",\n" + inner + "\"clipboard_clear_seconds\": ";
  json::write_uint(out, p.clipboard_clear_seconds);
  out += "\n" + std::string(indent) + "}";
}

// Only the Chrome id has a default to fall back on; a blank Edge id stays blank and means that
// Edge is not set up.
void default_blank_chrome_id(RegistrationConfig& config) {
  if (is_blank(config.chrome_extension_id)) {
    config.chrome_extension_id = std::string(kDefaultBrowserExtensionId);
  }
}

// Follows symbolic links. The error_code overload keeps a missing or unreachable path from
// throwing, so it simply answers false.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string manifest_document(const std::vector<std::string>& ids, const fs::path& host) {
  std::string out = "{\n  \"allowed_origins\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::write_string(out, "chrome-extension://" + ids[i] + "/");
  }
  out += ids.empty() ? "]" : "\n  ]";
  out += ",\n  \"description\": \"Quillmar authenticated browser bridge\",\n  \"name\": ";
  json::write_string(out, kNativeHostName);
  out += ",\n  \"path\": ";
  json::write_string(out, host.string());
  out += ",\n  \"type\": \"stdio\"\n}";
  return out;
}

}  // namespace

std::string RegistrationConfig::write_json_pretty() const {
  std::string out = "{\n  \"chrome_extension_id\": ";
  json::write_string(out, chrome_extension_id);
  out += ",\n  \"edge_extension_id\": ";
  json::write_string(out, edge_extension_id);
  out += ",\n  \"preferences\": ";
  write_preferences(out, preferences, "  ");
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

BrowserPaths default_browser_paths() {
  BrowserPaths paths;
  paths.data_dir = app_data_dir();
  if (auto home = home_dir()) paths.home = *home;
  std::error_code ec;
  // The link names the running executable. When it cannot be read, host_binary stays unset, and
  // the manifests then count as neither current nor refreshable.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) paths.host_binary = exe.parent_path() / kNativeHostProgram;
  return paths;
}

fs::path browser_integration_dir(const BrowserPaths& paths) {
  return paths.data_dir / "browser-integration";
}

fs::path registration_config_path(const BrowserPaths& paths) {
  return browser_integration_dir(paths) / "registration.json";
}

fs::path native_host_manifest_path(const BrowserPaths& paths, std::string_view browser) {
  fs::path folder = browser == "chrome" ? ".config/google-chrome" : ".config/microsoft-edge";
  return paths.home / folder / "NativeMessagingHosts" / (std::string(kNativeHostName) + ".json");
}

// An extension id is 32 letters from a to p, one for each four bits of a 128-bit value. Digits,
// capitals and an empty id are refused.
bool is_valid_extension_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// The built-in id comes first and is not repeated. A blank, malformed or identical chrome_id gives
// one entry; another valid id gives two, with the built-in one leading.
std::vector<std::string> allowed_extension_ids(std::string_view chrome_id) {
  std::vector<std::string> ids;
  if (is_valid_extension_id(kDefaultBrowserExtensionId))
    ids.emplace_back(kDefaultBrowserExtensionId);
  if (is_valid_extension_id(chrome_id) && chrome_id != kDefaultBrowserExtensionId) {
    ids.emplace_back(chrome_id);
  }
  return ids;
}

// The browser starts the host by this path, so it has to be absolute. stat follows links, and one
// execute bit of any class is enough: mode 0755 passes, 0644 does not.
bool is_valid_host_binary(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '/') return false;
  struct stat info {};
  if (::stat(text.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Status ensure_browser_integration_dir(const BrowserPaths& paths) {
  const fs::path dir = browser_integration_dir(paths);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("browser_integration_dir_failed");
  // create_directories leaves an existing folder's mode alone and gives a new one a mode cut by
  // the umask, so the mode is set each time. Parents created on the way keep theirs.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("browser_integration_dir_failed");
  return {};
}

Result<std::optional<RegistrationConfig>> read_registration_config(const BrowserPaths& paths) {
  const fs::path path = registration_config_path(paths);
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link is not taken for a missing file;
  // it goes on to the read and comes back as an error.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    return std::optional<RegistrationConfig>();
  }
  std::string bytes;
  // read_file answers zero or an errno value, which becomes the system's message for it.
  if (int e = system_file_ops().read_file(path, bytes)) {
    return fail(std::error_code(e, std::generic_category()).message());
  }
  auto config = json::read_whole_bytes<RegistrationConfig>(bytes);
  if (!config) return Err{std::move(config).error()};
  default_blank_chrome_id(*config);
  return std::optional<RegistrationConfig>(std::move(*config));
}

RegistrationConfig load_registration_config(const BrowserPaths& paths) {
  auto stored = read_registration_config(paths);
  // The first test is for a read that succeeded, the second for a file that was there. A broken
  // file therefore gives the same defaults as a missing one.
  if (stored && *stored) return std::move(**stored);
  return RegistrationConfig{};
}

Status write_browser_file_atomic(const fs::path& path, std::string_view bytes,
                                 std::string_view failure_code) {
  // The check handed to the atomic write accepts nothing but the exact bytes meant for the file.
  auto same_bytes = [bytes](std::string_view read_back) -> VaultStatus {
    if (read_back != bytes) return vault_error(VaultFormatError::InvalidFormat);
    return {};
  };
  if (!write_file_atomically(path, bytes, same_bytes)) return fail(std::string(failure_code));
  // The new content is already in place here, so a failing chmod reports failure although the file
  // has changed.
  if (::chmod(path.c_str(), 0600) != 0) return fail(std::string(failure_code));
  return {};
}

Result<fs::path> write_native_host_manifest(const BrowserPaths& paths, std::string_view browser,
                                            const std::vector<std::string>& ids,
                                            const fs::path& host) {
  // All checks come before the write, so a refused host or id leaves an installed manifest as it
  // was.
  if (!is_valid_host_binary(host)) return fail("browser_host_path_failed");
  const fs::path manifest = native_host_manifest_path(paths, browser);
  if (ids.empty()) return fail("browser_manifest_invalid");
  for (const auto& id : ids) {
    if (!is_valid_extension_id(id)) return fail("browser_manifest_invalid");
  }
  if (auto written = write_browser_file_atomic(manifest, manifest_document(ids, host),
                                               "browser_manifest_write_failed");
      !written) {
    return Err{std::move(written).error()};
  }
  return manifest;
}

Status verify_native_host_manifest_written(const BrowserPaths& paths, std::string_view browser,
                                           const fs::path& written) {
  const fs::path expected = native_host_manifest_path(paths, browser);
  // Both paths are compared as text after normalizing, so "/h/./m" equals "/h/m"; links are not
  // resolved for this.
  if (written.lexically_normal() != expected.lexically_normal() || !regular_file_at(written)) {
    return fail("browser_manifest_write_failed");
  }
  return {};
}

// Compares the parsed values, not the bytes, so spacing, key order and a different description do
// not make a manifest outdated.
bool native_host_manifest_is_current(const BrowserPaths& paths, std::string_view browser,
                                     const std::vector<std::string>& ids, const fs::path& host) {
  if (ids.empty() || !is_valid_host_binary(host)) return false;
  for (const auto& id : ids) {
    if (!is_valid_extension_id(id)) return false;
  }
  std::string bytes;
  if (system_file_ops().read_file(native_host_manifest_path(paths, browser), bytes) != 0) {
    return false;
  }
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value& doc = *parsed;
  auto text_is = [&doc](const char* key, std::string_view want) {
    auto found = doc.find(key);
    return found != doc.end() && found->is_string() && found->get_ref<const std::string&>() == want;
  };
  if (!text_is("name", kNativeHostName) || !text_is("type", "stdio") ||
      !text_is("path", host.string())) {
    return false;
  }
  auto origins = doc.find("allowed_origins");
  // Equal sizes rule out an extra origin the loop would not see, and keep the index below within
  // the array.
  if (origins == doc.end() || !origins->is_array() || origins->size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& origin = (*origins)[i];
    if (!origin.is_string() ||
        origin.get_ref<const std::string&>() != "chrome-extension://" + ids[i] + "/") {
      return false;
    }
  }
  return true;
}

BrowserIntegrationStatus browser_integration_status_snapshot(const BrowserPaths& paths) {
  const RegistrationConfig config = load_registration_config(paths);
  BrowserIntegrationStatus status;
  const fs::path host = paths.host_binary.value_or(fs::path());
  const fs::path chrome = native_host_manifest_path(paths, "chrome");
  const fs::path edge = native_host_manifest_path(paths, "edge");
  status.chrome_registered =
      regular_file_at(chrome) &&
      native_host_manifest_is_current(paths, "chrome",
                                      allowed_extension_ids(config.chrome_extension_id), host);
  // A blank Edge id fails the id check, so Edge shows as unregistered even when a manifest file
  // exists.
  status.edge_registered =
      regular_file_at(edge) &&
      native_host_manifest_is_current(paths, "edge", {config.edge_extension_id}, host);
  status.host_version = std::string(kAppVersion);
  status.protocol_version = kBridgeProtocolVersion;
  status.host_path = host.string();
  status.manifest_path = chrome.string() + " | " + edge.string();
  status.chrome_extension_id = config.chrome_extension_id;
  status.edge_extension_id = config.edge_extension_id;
  // Asks less than registration does: a host without an execute bit has a valid path here, yet
  // neither browser counts as registered.
  status.path_valid = !host.empty() && regular_file_at(host);
  status.preferences = config.preferences;
  return status;
}

void refresh_installed_native_host_manifests(const BrowserPaths& paths) {
  const bool chrome = regular_file_at(native_host_manifest_path(paths, "chrome"));
  const bool edge = regular_file_at(native_host_manifest_path(paths, "edge"));
  // With no manifest and no settings file the integration was never set up, so not even its folder
  // is created.
  if (!chrome && !edge && !regular_file_at(registration_config_path(paths))) return;
  if (!ensure_browser_integration_dir(paths)) return;
  const RegistrationConfig config = load_registration_config(paths);
  if (!paths.host_binary || !regular_file_at(*paths.host_binary)) return;
  const fs::path host = *paths.host_binary;
  if (chrome) {
    // A failure for Chrome ends the refresh before Edge is tried. When the settings cannot be
    // loaded, the defaults apply: Chrome gets the built-in id alone and Edge's manifest is left
    // untouched.
    auto written = write_native_host_manifest(
        paths, "chrome", allowed_extension_ids(config.chrome_extension_id), host);
    if (!written || !verify_native_host_manifest_written(paths, "chrome", *written)) return;
  }
  if (edge && is_valid_extension_id(config.edge_extension_id)) {
    auto written = write_native_host_manifest(paths, "edge", {config.edge_extension_id}, host);
    if (!written) return;
    (void)verify_native_host_manifest_written(paths, "edge", *written);
  }
}

}  // namespace quillmar

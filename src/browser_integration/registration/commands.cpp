/*
 * Turns the page's requests into changes on disk and in the secure store, then answers with a
 * state read afresh after the work. Registering and saving preferences both load the stored
 * configuration, change their own part and write the whole record back, so each keeps the other's
 * fields when the file can be read. Registering and removing both deal with the manifests first,
 * then the configuration, then the token. The activity report adds what the bridge holds in
 * memory, taken under its locks, and is written as JSON with sorted keys.
 */
#include "browser_integration/registration/commands.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "browser_integration/bridge_token.h"
#include "common/json/value.h"
#include "platform/files.h"
#include "platform/secure_store.h"
#include "storage/durable_write.h"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

// Links followed, as the manifest operations look at their paths.
bool command_path_exists(const fs::path& path) {
  platform::FileStatus status;
  // Any non-zero answer counts as not there, so removal passes over a path whose status cannot be
  // read.
  return platform::file_status(path, status) == 0;
}

// Registering and saving preferences both write through here, so they share one format and one
// failure code.
Status command_write_registration(const BrowserPaths& paths, const RegistrationConfig& config) {
  // The pretty writer cannot fail here; "browser_config_invalid" is kept for
  // a stored file that cannot be read (see saving preferences).
  return write_browser_file_atomic(registration_config_path(paths), config.write_json_pretty(),
                                   "browser_config_write_failed");
}

json::Value command_event_value(const BrowserSecurityEvent& e) {
  // The order of these assignments has no effect on the output, because the tree sorts its keys.
  json::Value out = json::Value::object();
  out["occurredAt"] = e.occurred_at;
  out["browser"] = e.browser;
  out["extensionId"] = e.extension_id;
  out["operation"] = e.operation;
  out["originDigest"] = e.origin_digest;
  out["success"] = e.success;
  out["reason"] = e.reason;
  return out;
}

}  // namespace

Result<BrowserIntegrationStatus> register_browser_integration(const BrowserPaths& paths,
                                                              std::string_view chrome_id,
                                                              std::string_view edge_id) {
  // An empty id means that browser is not wanted and passes this check: "" with a valid Edge id
  // goes on to register Edge alone.
  if (!chrome_id.empty() && !is_valid_extension_id(chrome_id)) {
    return fail("Chrome 扩展 ID 必须是 32 位 a-p 字符");
  }
  if (chrome_id.empty() && edge_id.empty()) return fail("至少填写一个扩展 ID");
  if (!edge_id.empty() && !is_valid_extension_id(edge_id)) {
    return fail("Edge 扩展 ID 必须是 32 位 a-p 字符");
  }
  if (auto dir = ensure_browser_integration_dir(paths); !dir) return Err{std::move(dir).error()};
  // Resolved once before the loop, so a missing host program stops the command while both
  // manifests are still untouched.
  auto host = locate_native_host_binary(paths);
  if (!host) return Err{std::move(host).error()};

  const struct {
    std::string_view browser;
    std::string_view id;
  } browsers[] = {{"chrome", chrome_id}, {"edge", edge_id}};
  for (const auto& b : browsers) {
    if (b.id.empty()) continue;
    // Chrome's manifest admits the build's default extension as well as the given one, or a single
    // entry when the two are equal. The list cannot be empty, which the manifest writer would
    // refuse, because the given id passed its check above.
    const std::vector<std::string> ids = b.browser == "chrome"
                                             ? allowed_extension_ids(b.id)
                                             : std::vector<std::string>{std::string(b.id)};
    auto written = write_native_host_manifest(paths, b.browser, ids, *host);
    if (!written) return Err{std::move(written).error()};
    if (auto verified = verify_native_host_manifest_written(paths, b.browser, *written);
        !verified) {
      return Err{std::move(verified).error()};
    }
  }

  // Lenient on purpose: registering again is how a damaged file is repaired.
  RegistrationConfig config = load_registration_config(paths);
  // Assigned even when empty: registering Edge alone blanks the stored Chrome id, while the loaded
  // preferences stay in the record.
  config.chrome_extension_id = std::string(chrome_id);
  config.edge_extension_id = std::string(edge_id);
  if (auto written = command_write_registration(paths, config); !written) {
    return Err{std::move(written).error()};
  }
  // Comes last, so a failure in any earlier step leaves the present token as it was.
  if (auto token = create_bridge_token(); !token) return Err{std::move(token).error()};
  return browser_integration_status_snapshot(paths);
}

Result<BrowserIntegrationStatus> remove_browser_integration(const BrowserPaths& paths) {
  // The deletions below are the ones that count; these two only go first.
  (void)remove_native_host_manifest(paths, "chrome");
  (void)remove_native_host_manifest(paths, "edge");
  const fs::path files[] = {native_host_manifest_path(paths, "chrome"),
                            native_host_manifest_path(paths, "edge"),
                            registration_config_path(paths)};
  for (const fs::path& file : files) {
    // A file already gone is passed over, so a removal that stopped halfway can be run again and
    // carry on from there.
    if (!command_path_exists(file)) continue;
    if (system_file_ops().remove(file) != 0) return fail("browser_integration_remove_failed");
  }
  // Reached only when no file deletion failed; until then the token stays in the store.
  if (!secure_store_delete(kBridgeTokenItem)) return fail("browser_token_remove_failed");
  return browser_integration_status_snapshot(paths);
}

Result<BrowserIntegrationStatus> save_browser_integration_preferences(
    const BrowserPaths& paths, const BrowserPreferences& preferences) {
  static constexpr std::string_view kModes[] = {"exact_url", "exact_host", "base_domain",
                                                "exact_origin"};
  if (std::find(std::begin(kModes), std::end(kModes), preferences.default_match_mode) ==
      std::end(kModes)) {
    return fail("browser_match_mode_invalid");
  }
  const auto seconds = preferences.clipboard_clear_seconds;
  // Only these three values are accepted; 45, for example, is refused rather than rounded to a
  // neighbour.
  if (seconds != 10 && seconds != 30 && seconds != 60) {
    return fail("browser_clipboard_clear_seconds_invalid");
  }
  if (auto dir = ensure_browser_integration_dir(paths); !dir) return Err{std::move(dir).error()};
  // Not the lenient load: writing defaults over a file that is there but
  // cannot be read would throw away the registered ids.
  auto stored = read_registration_config(paths);
  // Two levels of absence: a failed result is a file that cannot be read, while a good result
  // holding nothing is a missing file, which the next line turns into defaults.
  if (!stored) return fail("browser_config_invalid");
  RegistrationConfig config = stored->value_or(RegistrationConfig{});
  // Replaces the preferences as a whole, so the caller must pass the full set and not just the
  // changed ones.
  config.preferences = preferences;
  if (auto written = command_write_registration(paths, config); !written) {
    return Err{std::move(written).error()};
  }
  return browser_integration_status_snapshot(paths);
}

void BrowserIntegrationActivity::write_json(std::string& out) const {
  json::Value tree = json::Value::object();
  // The record's own compact form, read back as a tree: the tree sorts its
  // members, and the values stay exactly those the other answers carry.
  std::string registration_text;
  registration.write_json(registration_text);
  // Text that did not parse would give an empty object, so the key is present either way.
  tree["registration"] = json::parse(registration_text).value_or(json::Value::object());
  // Without a connection the key is still written, with null as its value.
  tree["lastConnectedAt"] =
      last_connected_at ? json::Value(*last_connected_at) : json::Value(nullptr);
  json::Value list = json::Value::array();
  for (const auto& event : events) list.push_back(command_event_value(event));
  tree["events"] = std::move(list);
  json::write_value(out, tree);
}

BrowserIntegrationActivity browser_integration_status(const BrowserPaths& paths,
                                                      BrowserBridgeState& bridge) {
  BrowserIntegrationActivity activity;
  activity.registration = browser_integration_status_snapshot(paths);
  // The guard lives only for this statement, so the two locks are not held together, and the
  // snapshot above is taken before either.
  if (auto last = bridge.last_connected_at.lock()) activity.last_connected_at = **last;
  if (auto ring = bridge.security_events.lock()) {
    const auto& events = **ring;
    // Keeps the end iterator within the ring, whose newest event is at the front: 7 events give 7,
    // and 35 give the first 20.
    const auto count = std::min(events.size(), kStatusEventCount);
    activity.events.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return activity;
}

}  // namespace quillmar

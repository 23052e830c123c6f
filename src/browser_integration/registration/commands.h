// The page's commands that install, remove and report the browser
// integration and store its preferences. They keep no state: the manifests,
// "registration.json" and the bridge token in the secure store are the state.
// The token goes through the store the process currently uses
// (platform::current_secure_store), as the bridge reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/registration/registration_config.h"
#include "browser_integration/state/bridge_state.h"
#include "common/result.h"

namespace quillmar {

// The ids are used exactly as given. Checks, before anything is touched: a
// bad non-empty Chrome id, then two empty ids, then a bad non-empty Edge id.
// Then the private folder, the host program, the manifest of each browser
// with an id (the other browser's is left as it is), "registration.json"
// with the ids as given and the stored preferences (read leniently, so
// registering again repairs a damaged file), and a new bridge token. Stops
// at the first failure and undoes nothing.
Result<BrowserIntegrationStatus> register_browser_integration(const BrowserPaths& paths,
                                                              std::string_view chrome_id,
                                                              std::string_view edge_id);

// Deletes the Chrome manifest, the Edge manifest and "registration.json" in
// that order, stopping at the first that exists and cannot be deleted
// ("browser_integration_remove_failed"), then the bridge token
// ("browser_token_remove_failed"; a missing token is no failure). The
// ".previous" copies and the folder stay.
Result<BrowserIntegrationStatus> remove_browser_integration(const BrowserPaths& paths);

// Checks the match mode, then the seconds, then stores the preferences with
// the registered ids kept. Defaults are used only when "registration.json"
// is missing: a damaged or unreadable file is left alone and answered
// "browser_config_invalid". Manifests and token are not touched.
Result<BrowserIntegrationStatus> save_browser_integration_preferences(
    const BrowserPaths& paths, const BrowserPreferences& preferences);

// The registration with the bridge's recent activity.
struct BrowserIntegrationActivity {
  BrowserIntegrationStatus registration;
  std::optional<std::string> last_connected_at;
  std::vector<BrowserSecurityEvent> events;  // newest first

  // Compact, built as a value tree: the members of every object, at every
  // level, in byte order of their keys.
  void write_json(std::string& out) const;
};

// Never fails: a poisoned last-connection part reads as none, a poisoned
// event ring as no events. Takes the two parts one after the other.
BrowserIntegrationActivity browser_integration_status(const BrowserPaths& paths,
                                                      BrowserBridgeState& bridge);

// How many of the newest events the status shows.
inline constexpr std::size_t kStatusEventCount = 20;

}  // namespace quillmar

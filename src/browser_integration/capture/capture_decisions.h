// The user's decision on a capture proposal: the only way the browser
// integration writes into the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/registration/manifest.h"
#include "browser_integration/state/bridge_state.h"
#include "common/result.h"
#include "document/elements.h"

namespace quillmar {

struct VaultState;

// Whether the vault already holds the proposal's login: a website record with
// the same trimmed user name whose address normalises to the proposal's
// origin.
bool login_already_saved(const std::vector<Record>& records, std::string_view website_template_id,
                         const PendingCapture& capture);

struct CaptureDecisionContext {
  VaultState* vault = nullptr;
  BrowserBridgeState* bridge = nullptr;
  BrowserPaths paths;  // where the browser preferences are read
  // Whole Unix seconds, 0 for a clock before 1970; empty: the system clock.
  std::function<std::int64_t()> now_seconds;
};

// Approves or rejects the proposal `capture_id`; an approval writes and saves
// the vault. Lock order: the vault session, then the capture map.
Status decide_browser_capture(const CaptureDecisionContext& context, std::string_view capture_id,
                              bool approve);

}  // namespace quillmar

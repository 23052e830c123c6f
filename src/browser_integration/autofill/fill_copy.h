// Spending a fill grant: the login handed to the extension for the page's
// form, or one field put on the clipboard and taken back after a delay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "browser_integration/server/bridge_services.h"
#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

struct NormalizedUrl;

// "request_fill" and "copy_field", after the dispatch's page check gave `page`.
Result<BridgeAnswer> handle_request_fill(BridgeServices& services, const BrowserRequest& request,
                                         const NormalizedUrl& page);
Result<BridgeAnswer> handle_copy_field(BridgeServices& services, const BrowserRequest& request,
                                       const NormalizedUrl& page);

// Waits `delay_seconds`, then empties the clipboard when it still holds
// exactly `copied`; otherwise leaves it. A read or write that fails is tried
// again a second later, as many times as the delay has seconds (10 at least).
void clear_clipboard_if_unchanged(const BridgeServices& services, SecretString copied,
                                  std::uint16_t delay_seconds);

}  // namespace quillmar

// The answer to one verified bridge request, by its message kind.
#pragma once

#include "browser_integration/server/bridge_services.h"
#include "common/result.h"

namespace quillmar {

struct NormalizedUrl;

// Dispatches on `message_type`; a kind without a handler answers
// "message_type_unknown".
Result<BridgeAnswer> handle_browser_request(BridgeServices& services,
                                            const BrowserRequest& request);

}  // namespace quillmar

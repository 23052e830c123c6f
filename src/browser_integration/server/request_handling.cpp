#include "browser_integration/server/request_handling.h"

#include "browser_integration/protocol.h"

namespace quillmar {

// Not served yet: every kind is answered as one without a handler.
Result<BridgeAnswer> handle_browser_request(BridgeServices&, const BrowserRequest&) {
  return fail("message_type_unknown");
}

}  // namespace quillmar

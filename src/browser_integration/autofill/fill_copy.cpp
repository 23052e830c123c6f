#include "browser_integration/autofill/fill_copy.h"

namespace quillmar {

// Not served yet: answered as a kind without a handler.
Result<BridgeAnswer> handle_request_fill(BridgeServices&, const BrowserRequest&,
                                         const NormalizedUrl&) {
  return fail("message_type_unknown");
}

Result<BridgeAnswer> handle_copy_field(BridgeServices&, const BrowserRequest&,
                                       const NormalizedUrl&) {
  return fail("message_type_unknown");
}

void clear_clipboard_if_unchanged(const BridgeServices&, SecretString, std::uint16_t) {}

}  // namespace quillmar

// A testing build can answer every local authentication prompt by a script
// instead of asking anyone, so that window tests can confirm or refuse:
//   --test-owner-confirmation=allow         every prompt succeeds
//   --test-owner-confirmation=refuse:<code> every prompt fails with <code>
// A build without test hooks ignores the option.
#pragma once

#include <optional>

#include "common/result.h"
#include "platform/local_authentication.h"

namespace quillmar::platform {

// The scripted answer the program was started with; nothing without the
// option, and always nothing in a build without test hooks. An error for a
// value that is neither form, so a mistyped script never falls back to the
// real prompt unnoticed.
Result<std::optional<FakeLocalAuthenticator::Prompt>> scripted_owner_confirmation(int argc,
                                                                                  char** argv);

}  // namespace quillmar::platform

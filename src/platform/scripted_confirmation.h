// A testing build can answer every local authentication prompt by a script
// instead of asking anyone, so that window tests can confirm or refuse:
//   --test-owner-confirmation=allow         every prompt succeeds
//   --test-owner-confirmation=refuse:<code> every prompt fails with <code>
//   --test-owner-confirmation=refuse:-1,allow the prompts in turn, the last one
//                                           repeating (a mistyped password, then
//                                           the right one)
// A build without test hooks ignores the option.
#pragma once

#include <vector>

#include "common/result.h"
#include "platform/local_authentication.h"

namespace quillmar::platform {

// The scripted answers the program was started with, in turn; none without
// the option, and always none in a build without test hooks. An error for a
// step that is neither form, so a mistyped script never falls back to the
// real prompt unnoticed.
Result<std::vector<FakeLocalAuthenticator::Prompt>> scripted_owner_confirmation(int argc,
                                                                                char** argv);

}  // namespace quillmar::platform

/*
 * Looks for an exact "--automation" after the program name when QUILLMAR_TEST_HOOKS is defined,
 * and otherwise answers false.
 */
#include "platform/automation.h"

#include <string_view>

namespace quillmar::platform {

bool automation_requested([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef QUILLMAR_TEST_HOOKS
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") return true;
  }
#endif
  return false;
}

}  // namespace quillmar::platform

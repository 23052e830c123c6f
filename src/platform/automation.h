// WebDriver automation of the page window is a test hook: only builds
// configured with QUILLMAR_TEST_HOOKS accept it. A user's build refuses it.
#pragma once

namespace quillmar::platform {

// True when the program was started with "--automation" and the build
// accepts automation; always false in a build without test hooks.
bool automation_requested(int argc, char** argv);

}  // namespace quillmar::platform

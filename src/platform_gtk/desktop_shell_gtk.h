// The Linux desktop shell: GTK 3 and WebKitGTK 4.1. No toolkit header here;
// only the program's entry needs this.
#pragma once

#include <memory>

#include "platform/desktop_shell.h"

namespace quillmar {

// The URI scheme and origin the page is served from.
inline constexpr std::string_view kPageScheme = "quillmar";
inline constexpr std::string_view kPageOrigin = "quillmar://localhost";

// Makes the GTK shell. Builds with test hooks accept WebDriver automation
// when the program is started with "--automation"; other builds refuse it
// (see platform/automation.h).
class GtkDesktopShellFactory final : public DesktopShellFactory {
 public:
  Result<std::unique_ptr<DesktopShell>> create(const AppContext& context, int argc,
                                               char** argv) override;
};

}  // namespace quillmar

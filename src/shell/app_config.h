// The configuration compiled into the application: identity, the development
// server and the version, assembled into the shell's AppContext once before
// the loop.
#pragma once

#include <string_view>

#include "common/app_version.h"
#include "common/result.h"
#include "platform/app_context.h"

namespace quillmar {

inline constexpr std::string_view kAppIdentifier = "com.quillmar.vault";
inline constexpr std::string_view kProductName = "Quillmar";
inline constexpr std::string_view kPackageName = "Quillmar";
inline constexpr std::string_view kPackageDescription =
    "Local-first password manager for Windows and macOS";
inline constexpr std::string_view kExecutableName = "corvantel-vault";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The development server address: scheme://host[:port]/path.
Result<LoopbackUrl> parse_dev_server_url(std::string_view text);

// Assembles the configuration. Fails only when the built-in development
// server address or version text does not parse (start-up then ends with 101).
Result<AppContext> build_app_context(const EmbeddedAssets* assets);
// The same with other built-in texts, so the failure path can be tested.
Result<AppContext> build_app_context_from(const EmbeddedAssets* assets,
                                          std::string_view version_text,
                                          std::string_view dev_server_url);

}  // namespace quillmar

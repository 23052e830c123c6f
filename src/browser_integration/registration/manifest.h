// The native-messaging manifests that let Chrome and Edge start the host
// program, the extension ids they list, where the host program lies, and the
// durable write of every file of the browser integration. Nothing here keeps
// state: what lies on disk is the state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

class FileOps;

inline constexpr std::string_view kNativeHostName = "com.quillmar.browser";

// The id of the product's own extension, a setting of the build
// (QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID): always in the Chrome manifest,
// and the Chrome id whenever none is configured.
std::string_view default_browser_extension_id();

// Where the integration's files live. The defaults come from the
// environment; tests point them at a scratch folder.
struct BrowserPaths {
  std::filesystem::path data_dir;  // the application data directory
  // The base of the manifest folders; empty: relative to the working directory.
  std::filesystem::path home;
  // The running executable; empty when it cannot be had.
  std::filesystem::path executable;
};
// The data directory, HOME (else the account entry's home, else none) and
// the executable from /proc/self/exe.
BrowserPaths default_browser_paths();

// "chrome" selects Chrome's folder, every other key Edge's:
// <home>/.config/google-chrome/NativeMessagingHosts/com.quillmar.browser.json
// or <home>/.config/microsoft-edge/NativeMessagingHosts/com.quillmar.browser.json.
std::filesystem::path native_host_manifest_path(const BrowserPaths& paths,
                                                std::string_view browser);

// Exactly 32 bytes, each from "a" to "p".
bool is_valid_extension_id(std::string_view id);
// The default id when valid, then the configured one when valid and different.
std::vector<std::string> allowed_extension_ids(std::string_view chrome_id);

// "quillmar-browser-host" beside the executable, without looking at it;
// "browser_host_path_failed" when the executable or its directory is unknown.
Result<std::filesystem::path> native_host_binary_path(const BrowserPaths& paths);
// The same, and a regular file must be there (links followed), else
// "browser_host_missing_from_app_bundle".
Result<std::filesystem::path> locate_native_host_binary(const BrowserPaths& paths);
// Absolute, a regular file (links followed) with at least one execute bit.
bool is_valid_host_binary(const std::filesystem::path& path);

// The manifest's bytes: pretty-printed, keys in byte order, no final newline.
std::string native_host_manifest_document(const std::vector<std::string>& ids,
                                          std::string_view host_path);

// Checks the host path ("browser_host_path_failed") before the ids
// ("browser_manifest_invalid"), then writes durably
// ("browser_manifest_write_failed"); the manifest path written.
Result<std::filesystem::path> write_native_host_manifest(const BrowserPaths& paths,
                                                         std::string_view browser,
                                                         const std::vector<std::string>& ids,
                                                         const std::filesystem::path& host);
// `written` names the browser's manifest path, component by component, and
// is a regular file; else "browser_manifest_write_failed".
Status verify_native_host_manifest_written(const BrowserPaths& paths, std::string_view browser,
                                           const std::filesystem::path& written);
// The manifest on disk has the name, type, path and origins (in order) that
// the writer would give it; the description and other members are not read.
bool native_host_manifest_is_current(const BrowserPaths& paths, std::string_view browser,
                                     const std::vector<std::string>& ids,
                                     const std::filesystem::path& host);
// Deletes the manifest when something is there (links followed: a dangling
// link is left); "browser_manifest_remove_failed".
Status remove_native_host_manifest(const BrowserPaths& paths, std::string_view browser);

// The durable write: staged, flushed, read back, the former file kept as
// "<name>.previous", renamed into place, both 0600, the folder flushed.
// Every failure answers `failure_code`; before the rename none touches the
// existing file.
Status write_browser_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 std::string_view failure_code);
Status write_browser_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 std::string_view failure_code, FileOps& ops);

}  // namespace quillmar

/*
 * Builds, writes, checks and removes the manifest files through which a browser finds the native
 * host program and learns which extensions may start it. Locations derive from one set of base
 * paths passed in by the caller, so the functions keep no state of their own. Writing validates
 * the host path and the ids, renders the document and hands it to the atomic writer; the path it
 * returns is then meant for the verifying function. The currency check parses a stored manifest
 * and compares it with the same ids and host that a write would use.
 */
#include "browser_integration/registration/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "browser_integration/native_host.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"

#ifndef QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID
#error "QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID comes from the build (a CMake cache setting)"
#endif

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// Together with the id and a closing slash this forms an allowed origin. Writing and the currency
// check both build origins through the same helper, so they cannot drift apart.
constexpr std::string_view kManifestExtensionScheme = "chrome-extension://";
// The host name with ".json" appended.
constexpr const char* kManifestFileName = "com.quillmar.browser.json";
// Ties the literal to the host name at build time: same beginning and five more characters, the
// length of ".json". Changing one name without the other stops the build.
static_assert(std::string_view(kManifestFileName).starts_with(kNativeHostName) &&
              std::string_view(kManifestFileName).size() == kNativeHostName.size() + 5);

// stat(2), links followed; false for anything unreadable.
bool manifest_stat(const fs::path& path, struct stat& st) {
  const std::string& text = path.native();
  // A path with an embedded NUL is refused first, since stat would stop at it and look at a
  // shorter path than the one given.
  return text.find('\0') == std::string::npos && ::stat(text.c_str(), &st) == 0;
}

bool manifest_regular_file_at(const fs::path& path) {
  struct stat st {};
  return manifest_stat(path, st) && S_ISREG(st.st_mode);
}

std::string manifest_origin_of(std::string_view id) {
  std::string origin(kManifestExtensionScheme);
  origin += id;
  origin += '/';
  return origin;
}

bool manifest_ids_valid(const std::vector<std::string>& ids) {
  // An empty list counts as invalid, so a manifest that admits no extension is neither written nor
  // taken as current.
  if (ids.empty()) return false;
  for (const auto& id : ids) {
    if (!is_valid_extension_id(id)) return false;
  }
  return true;
}

// A host path the manifest can carry: usable, and text the browser can read
// back as the same file name (a JSON string is UTF-8).
bool manifest_host_usable(const fs::path& host) {
  return is_valid_host_binary(host) && is_valid_utf8(host.native());
}

// A path's components as the file system sees them: repeated and trailing
// separators and "." after the first component make no difference.
std::vector<std::string_view> manifest_path_components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "/a//b/./c/" gives "/", "a",
  // "b", "c".
  std::vector<std::string_view> parts;
  // The root is kept as its own part, so "/a" and "a" do not compare equal.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // The bound includes the size itself, so the piece after a trailing slash is visited too; it is
  // empty and dropped. The next start is then past the end, which finishes the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A leading "." is kept and ".." is not resolved: the comparison works on text and follows no
    // links.
    if (!part.empty() && !(part == "." && start != 0)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::filesystem::path manifest_home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; otherwise the manifest paths would come out
  // relative to the working directory.
  if (home != nullptr && *home != '\0') return fs::path(home);
  return platform::account_home_dir();
}

}  // namespace

std::string_view default_browser_extension_id() { return QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID; }

BrowserPaths default_browser_paths() {
  BrowserPaths paths;
  paths.data_dir = app_data_dir();
  paths.home = manifest_home_dir();
  paths.executable = platform::running_executable_path();
  return paths;
}

fs::path native_host_manifest_path(const BrowserPaths& paths, std::string_view browser) {
  // Every name other than "chrome" selects the Edge folder, so a misspelt name gives no error
  // here.
  const char* folder = browser == "chrome" ? ".config/google-chrome" : ".config/microsoft-edge";
  return paths.home / folder / "NativeMessagingHosts" / kManifestFileName;
}

bool is_valid_extension_id(std::string_view id) {
  // The length test also turns away the empty id, so callers for whom empty means "not given" must
  // test for that first.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::vector<std::string> allowed_extension_ids(std::string_view chrome_id) {
  const std::string_view default_id = default_browser_extension_id();
  std::vector<std::string> ids;
  if (is_valid_extension_id(default_id)) ids.emplace_back(default_id);
  // The default comes first and a repeat of it is dropped. Callers should keep this order, because
  // the currency check compares origins by position. The list is empty when neither id is valid.
  if (is_valid_extension_id(chrome_id) && chrome_id != default_id) ids.emplace_back(chrome_id);
  return ids;
}

Result<fs::path> native_host_binary_path(const BrowserPaths& paths) {
  // A bare program name has no folder in which to look for the host beside it.
  if (paths.executable.empty() || !paths.executable.has_parent_path()) {
    return fail("browser_host_path_failed");
  }
  return paths.executable.parent_path() / kNativeHostProgram;
}

Result<fs::path> locate_native_host_binary(const BrowserPaths& paths) {
  auto host = native_host_binary_path(paths);
  if (!host) return host;
  // Tests only that a regular file is there; the execute bits are tested later, when the manifest
  // is written.
  if (!manifest_regular_file_at(*host)) return fail("browser_host_missing_from_app_bundle");
  return host;
}

bool is_valid_host_binary(const fs::path& path) {
  const std::string& text = path.native();
  // The path must be absolute: "bin/host" is refused even if it exists under the working
  // directory.
  if (text.empty() || text.front() != '/') return false;
  struct stat st {};
  if (!manifest_stat(path, st) || !S_ISREG(st.st_mode)) return false;
  // One execute bit of the three is enough, so this does not show that the current user may run
  // the file.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string native_host_manifest_document(const std::vector<std::string>& ids,
                                          std::string_view host_path) {
  std::string out = "{\n  \"allowed_origins\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before each item, so no comma follows the last one: two ids give "[", a
    // line ending in a comma, a plain line, and "]".
    out += i == 0 ? "\n    " : ",\n    ";
    // Strings go through the JSON writer, so a quote or backslash in the host path is escaped.
    json::write_string(out, manifest_origin_of(ids[i]));
  }
  out += ids.empty() ? "]" : "\n  ]";
  out += ",\n  \"description\": \"Quillmar authenticated browser bridge\",\n  \"name\": ";
  json::write_string(out, kNativeHostName);
  out += ",\n  \"path\": ";
  json::write_string(out, host_path);
  out += ",\n  \"type\": \"stdio\"\n}";
  return out;
}

Result<fs::path> write_native_host_manifest(const BrowserPaths& paths, std::string_view browser,
                                            const std::vector<std::string>& ids,
                                            const fs::path& host) {
  // Both checks come before the write, so bad input leaves an existing manifest as it was.
  if (!manifest_host_usable(host)) return fail("browser_host_path_failed");
  fs::path manifest = native_host_manifest_path(paths, browser);
  if (!manifest_ids_valid(ids)) return fail("browser_manifest_invalid");
  if (auto written =
          write_browser_file_atomic(manifest, native_host_manifest_document(ids, host.native()),
                                    "browser_manifest_write_failed");
      !written) {
    return Err{std::move(written).error()};
  }
  return manifest;
}

Status verify_native_host_manifest_written(const BrowserPaths& paths, std::string_view browser,
                                           const fs::path& written) {
  // Equal as paths, so the file is looked at under its plain name: a trailing
  // "/" would make the system refuse a file.
  const fs::path expected = native_host_manifest_path(paths, browser);
  if (manifest_path_components(written.native()) != manifest_path_components(expected.native()) ||
      !manifest_regular_file_at(expected)) {
    return fail("browser_manifest_write_failed");
  }
  return {};
}

// True only when the stored file would do for these ids and this host; a missing, unreadable or
// malformed file is simply not current. The description and unknown keys are not compared.
bool native_host_manifest_is_current(const BrowserPaths& paths, std::string_view browser,
                                     const std::vector<std::string>& ids, const fs::path& host) {
  if (!manifest_ids_valid(ids) || !manifest_host_usable(host)) return false;
  std::string bytes;
  if (system_file_ops().read_file(native_host_manifest_path(paths, browser), bytes) != 0) {
    return false;
  }
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value& doc = *parsed;
  auto text_is = [&doc](const char* key, std::string_view want) {
    auto found = doc.find(key);
    // The type is tested before get_ref, which throws when the value is not a string.
    return found != doc.end() && found->is_string() && found->get_ref<const std::string&>() == want;
  };
  if (!text_is("name", kNativeHostName) || !text_is("type", "stdio") ||
      !text_is("path", host.native())) {
    return false;
  }
  auto origins = doc.find("allowed_origins");
  // Equal sizes are required before the loop, so indexing by the expected ids stays within the
  // stored array.
  if (origins == doc.end() || !origins->is_array() || origins->size() != ids.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& origin = (*origins)[i];
    // Compared position by position: the same two origins in reverse order count as not current.
    if (!origin.is_string() || origin.get_ref<const std::string&>() != manifest_origin_of(ids[i])) {
      return false;
    }
  }
  return true;
}

Status remove_native_host_manifest(const BrowserPaths& paths, std::string_view browser) {
  const fs::path manifest = native_host_manifest_path(paths, browser);
  struct stat st {};
  // Nothing to delete is success, so removal can be repeated.
  if (!manifest_stat(manifest, st)) return {};
  if (system_file_ops().remove(manifest) != 0) return fail("browser_manifest_remove_failed");
  return {};
}

Status write_browser_file_atomic(const fs::path& path, std::string_view bytes,
                                 std::string_view failure_code) {
  return write_browser_file_atomic(path, bytes, failure_code, system_file_ops());
}

Status write_browser_file_atomic(const fs::path& path, std::string_view bytes,
                                 std::string_view failure_code, FileOps& ops) {
  // Passed to the atomic writer as its check on what was read back; anything but the exact bytes
  // is an error.
  auto same_bytes = [bytes](std::string_view read_back) -> VaultStatus {
    if (read_back != bytes) return vault_error(VaultFormatError::InvalidFormat);
    return {};
  };
  // The underlying cause is dropped and the caller's own code returned, which lets one writer
  // serve both the manifests and the configuration.
  if (!write_file_atomically(path, bytes, same_bytes, ops)) return fail(std::string(failure_code));
  // Once more after the rename and the flush, as the last word on the mode.
  bool regular = false;
  // 0600 gives read and write to the owner alone. A failure here comes when the new content is
  // already in place, so the error does not mean that the old file is still there.
  if (ops.set_regular_file_mode(path, 0600, regular) != 0 || !regular) {
    return fail(std::string(failure_code));
  }
  return {};
}

}  // namespace quillmar

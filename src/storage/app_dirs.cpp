/*
 * Works out where the application's folders and vault files are, and prepares them for use. Folder
 * lookups all start from the home directory and join an XDG base or a fallback to it. Vault
 * locations arrive as text and go through one resolver: absolute paths are kept or redirected to
 * the moved data folder, and anything else is reduced to a single file name in the local vault
 * folder. The existence check, the preparation step and the staging sweep build on that resolver,
 * so they agree on the file meant.
 */
#include "storage/app_dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/text.h"
#include "platform/files.h"
#include "storage/app_dir_move.h"
#include "storage/code_points.h"
#include "storage/durable_write.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// System calls stop at the first NUL, so a path containing one would silently name a different
// file.
bool representable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

// A regular file at `path`, links followed.
bool regular_file_at(const fs::path& path) {
  struct stat st;
  return representable(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the folder or accepts an existing one that passes all the checks below. An existing
// folder with the wrong owner or mode is refused, not repaired.
Result<fs::path> private_stand_in(const fs::path& dir) {
  auto refuse = [&](std::string_view why) {
    return fail(
        fmt::format("no home directory: HOME is not set and the account entry names none, and the "
                    "stand-in {} {}; set HOME to a directory of this user",
                    path_text(dir), why));
  };
  // mkdir either makes a new folder or reports that the name is taken, with no gap between looking
  // and creating.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have narrowed it further.
    if (::chmod(dir.c_str(), 0700) != 0) return refuse("cannot be given mode 0700");
  } else if (errno != EEXIST) {
    return refuse(fmt::format("cannot be created: {}", std::strerror(errno)));
  }
  struct stat st;
  // lstat describes the entry itself; stat would follow a link and hide it from the next check.
  if (::lstat(dir.c_str(), &st) != 0) {
    return refuse(fmt::format("cannot be read: {}", std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a directory");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  // The mask includes the setuid, setgid and sticky bits, so mode 1700 is refused as well as 0755.
  if ((st.st_mode & 07777) != 0700) {
    return refuse(fmt::format("has mode {:04o} instead of 0700", st.st_mode & 07777));
  }
  return dir;
}

// Ends the process with status 1 on failure, which lets the folder functions return plain paths.
fs::path home_or_exit() {
  auto home = home_dir();
  if (!home) {
    std::fprintf(stderr, "quillmar: %s\n", home.error().c_str());
    std::exit(1);
  }
  return std::move(*home);
}

// The range test must come before the cast: U+013A narrowed to a char would be 0x3A, a colon, and
// be taken for a reserved character.
bool is_reserved_name_char(std::int32_t c) {
  if (is_control_code_point(c)) return true;
  return c >= 0 && c < 0x80 &&
         std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Dots are trimmed from both ends, so ".notes.enc" gives "notes.enc", and "..." leaves nothing and
// falls back to "vault.enc". The view points into `cleaned`, so the result is copied out before
// that is destroyed.
std::string clean_vault_file_name(std::string_view component) {
  const std::string cleaned =
      underscore_code_points(trim_white_space(component), is_reserved_name_char);
  const std::string_view name = trim_dots(cleaned);
  return name.empty() ? std::string("vault.enc") : std::string(name);
}

}  // namespace

Result<fs::path> choose_home_dir(std::string_view home_env, const fs::path& account_home,
                                 const fs::path& temp_dir) {
  if (!home_env.empty()) return fs::path(home_env);
  if (!account_home.empty()) return account_home;
  return private_stand_in(temp_dir / "Quillmar-user");
}

Result<fs::path> home_dir() {
  // HOME is tested here first so that the account and temporary directory lookups, which are
  // evaluated as arguments, run only when needed.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  return choose_home_dir("", platform::account_home_dir(), platform::temp_dir());
}

fs::path xdg_base_dir(const char* variable, const fs::path& home, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return home / fallback;
}

// The home directory is an argument, so it is looked up, and can end the program, even when the
// XDG variable is set. The cache and log folders work the same way.
fs::path app_data_dir() {
  return xdg_base_dir("XDG_DATA_HOME", home_or_exit(), ".local/share") / "Quillmar";
}
fs::path app_cache_dir() {
  return xdg_base_dir("XDG_CACHE_HOME", home_or_exit(), ".cache") / "Quillmar";
}
fs::path app_logs_dir() {
  return xdg_base_dir("XDG_STATE_HOME", home_or_exit(), ".local/state") / "Quillmar";
}
fs::path legacy_app_data_dir() {
  return home_or_exit() / "Library" / "Application Support" / "Quillmar";
}
fs::path legacy_app_cache_dir() { return home_or_exit() / "Library" / "Caches" / "Quillmar"; }
fs::path legacy_app_logs_dir() { return home_or_exit() / "Library" / "Logs" / "Quillmar"; }
fs::path work_db_dir() { return app_data_dir() / "workdb"; }
fs::path local_vault_dir() { return app_data_dir() / "vaults"; }
// The same file that resolve_vault_path gives for a blank location.
fs::path default_vault_file() { return local_vault_dir() / "vault.enc"; }

namespace {

// Sets the folder's own mode before listing it: the owner needs read and search permission, so a
// folder of mode 0000 would otherwise stop the walk.
Status restrict_tree(const fs::path& dir) {
  auto os_error = [](std::string_view step, const fs::path& path, const std::error_code& ec) {
    return fail(fmt::format("{} {}: {}", step, path_text(path), ec.message()));
  };
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return os_error("chmod", dir, ec);
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error("list", dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    // symlink_status does not follow links, so neither branch below touches a link's target.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return os_error("stat", entry, ec);
    if (fs::is_directory(status)) {
      if (auto s = restrict_tree(entry); !s) return s;
    } else if (fs::is_regular_file(status)) {
      fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace, ec);
      if (ec) return os_error("chmod", entry, ec);
    }
  }
  if (ec) return os_error("list", dir, ec);
  return {};
}

}  // namespace

Status restrict_permissions_recursively(const fs::path& dir) {
  std::error_code ec;
  // A missing folder, or something that is not a folder, is a success with nothing to do.
  if (!representable(dir) || !fs::is_directory(dir, ec)) return {};
  return restrict_tree(dir);
}

// Keeps the last piece that is neither empty nor ".", so "a/b/./" gives "b". A final ".." gives an
// empty result, while an earlier one is passed over: "a/../b" gives "b". The result is a view into
// `location`.
std::string_view last_path_component(std::string_view location) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that an ending slash gives one last empty piece; after the final
  // piece `start` becomes size + 1 and the loop ends.
  while (start <= location.size()) {
    std::size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    const std::string_view piece = location.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last == ".." || !is_valid_utf8(last)) return {};
  return last;
}

// Folders in a relative location are dropped: "x/work.enc" and "y/work.enc" both resolve to
// "work.enc" in the local vault folder.
fs::path resolve_vault_path(std::string_view vault_path) {
  const std::string_view t = trim_white_space(vault_path);
  if (!t.empty() && t.front() == '/') return follow_moved_app_data(fs::path(t));
  const std::string_view component = last_path_component(t);
  return local_vault_dir() /
         (component.empty() ? std::string("vault.enc") : clean_vault_file_name(component));
}

bool vault_file_exists(std::string_view vault_path) {
  if (regular_file_at(resolve_vault_path(vault_path))) return true;
  const std::string_view t = trim_white_space(vault_path);
  // Blank and absolute locations have no second place to look, so the first answer stands.
  if (t.empty() || t.front() == '/') return false;
  return regular_file_at(fs::path(t));
}

Status create_parent_dir_for_vault(const fs::path& vault_file) {
  const fs::path parent = vault_file.parent_path();
  // A bare file name has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  if (!representable(parent)) return fail("vault_data_dir_create_failed");
  if (platform::create_private_directories(parent) != 0)
    return fail("vault_data_dir_create_failed");
  return {};
}

// A file at the resolved place wins over a legacy one. When neither exists the resolved path is
// still returned, so success does not mean that there is a file.
Result<fs::path> prepare_vault_path(std::string_view vault_path) {
  fs::path resolved = resolve_vault_path(vault_path);
  if (regular_file_at(resolved)) return resolved;
  const std::string_view t = trim_white_space(vault_path);
  if (t.empty() || t.front() == '/' || !regular_file_at(fs::path(t))) return resolved;
  if (auto s = create_parent_dir_for_vault(resolved); !s) return Err{std::move(s).error()};
  std::error_code ec;
  // Copies and does not move, so the legacy file stays where it was.
  fs::copy_file(fs::path(t), resolved, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("vault_file_migrate_failed");
  // The copy can take over the legacy file's mode, so it is narrowed to 0600 before the path is
  // returned.
  fs::permissions(resolved, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  if (ec) return fail("vault_file_permissions_failed");
  return resolved;
}

bool vault_exists(std::string_view vault_path) { return vault_file_exists(vault_path); }

void sweep_vault_staging_files(const std::vector<std::string>& vault_paths) {
  for (const std::string& path : vault_paths) {
    // Resolved first, so a vault listed under the old data folder is swept where it lies now.
    sweep_stale_vault_staging_files(resolve_vault_path(path));
  }
}

std::string resolved_vault_path(std::string_view vault_path) {
  return path_text(resolve_vault_path(vault_path));
}

// Only resolves: unlike prepare_vault_path, it creates no folder and copies no file.
std::string prepare_selected_vault_path(std::string_view vault_path) {
  return resolved_vault_path(vault_path);
}

// Creates the folder but not the file, which may not exist yet.
Result<std::string> default_vault_path() {
  if (platform::create_private_directories(local_vault_dir()) != 0) {
    return fail("无法创建本机保险箱目录");
  }
  return path_text(default_vault_file());
}

// Replaced bytes cannot be recovered, so two different paths can give the same text; file access
// should keep using the path itself.
std::string path_text(const fs::path& path) { return utf8_lossy_string(path.native()); }

}  // namespace quillmar

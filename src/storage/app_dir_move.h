// Moving the application's folders, once, from where earlier builds kept them
// (~/Library/...) to the XDG base directories, so that no vault, backup,
// registration or device state is left behind and every vault opens as before.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace quillmar {

// Moves the directory `from` to `to` when nothing is at `to` and `from` is a
// directory (itself, not a link): a rename on one file system; else a copy
// into a fresh folder beside `to`, flushed, compared byte for byte, renamed
// into place, and only then `from` removed. `to` ends with mode 0700. Nothing
// to move is success. A failure leaves `from` whole and nothing at `to`.
Status move_app_dir_once(const std::filesystem::path& from, const std::filesystem::path& to);

// `path` when it lies under `from` and nothing is there while `from` itself is
// gone (the folder moved): the same place under `to`. Else `path` as it is.
std::filesystem::path follow_moved_dir(const std::filesystem::path& path,
                                       const std::filesystem::path& from,
                                       const std::filesystem::path& to);
// follow_moved_dir from the legacy data folder to the data folder: the page's
// vault list and configured backup folders still hold the old absolute paths.
std::filesystem::path follow_moved_app_data(const std::filesystem::path& path);

// The work database of each vault in the moved vault folder is named after
// the vault's path text: the old name is renamed to the one the new path
// gives (with SQLite's -wal and -shm files), unless that one exists.
void rename_moved_work_databases(const std::filesystem::path& legacy_data_dir,
                                 const std::filesystem::path& data_dir);

// Start-up, before anything reads or creates the folders: data, cache (the
// page's stored vault list lives in the web view's storage there) and logs.
// A failure names the folders; the program then must not start, or it would
// create the new folder and hide the old one for good.
Status move_legacy_app_dirs();

}  // namespace quillmar

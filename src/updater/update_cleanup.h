// After an update: the replaced program's backup beside the running one and
// the download leftovers in the updates folder go, a few seconds after start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace quillmar {

// "<dir>/<stem>.quillmar.old" for "<dir>/<stem>.<ext>", or the name with
// ".quillmar.old" appended when it has no extension.
std::filesystem::path update_backup_path(const std::filesystem::path& executable);

// One pass: deletes the executable's backup (when `executable` is not empty)
// and the top-level files of `updates` whose extension is "download", "exe"
// or "old" in any ASCII case. Sub-folders, other names and the status files
// stay; every failure is ignored.
void clean_update_leftovers(const std::filesystem::path& updates,
                            const std::filesystem::path& executable);

// Fixes the application data directory now and runs the pass once on a
// detached thread 3 seconds later. Returns at once.
void schedule_update_cleanup();

#ifdef QUILLMAR_TEST_HOOKS
// Another delay for the scheduled pass, and a call when it has ended.
void set_update_cleanup_for_testing(std::chrono::milliseconds delay,
                                    std::function<void()> on_finished);
#endif

}  // namespace quillmar

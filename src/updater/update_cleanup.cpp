/*
 * Removes what an update leaves behind: the backup beside the running executable and leftover
 * files in the updates folder. schedule_update_cleanup gathers its inputs on the calling thread
 * and hands them to a detached thread, which sleeps and then makes one pass through
 * clean_update_leftovers. The pass picks folder entries by extension alone and reports nothing, so
 * a file that cannot be deleted simply stays.
 */
#include "updater/update_cleanup.h"

#include <dirent.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/process.h"
#include "storage/app_dirs.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kUpdateCleanupDelay{3000};

#ifdef QUILLMAR_TEST_HOOKS
// Guards the two hook values below. The scheduler copies them out under this lock, so the worker
// thread never reads the globals.
std::mutex g_cleanup_hook_mutex;
std::chrono::milliseconds g_cleanup_delay = kUpdateCleanupDelay;
std::function<void()> g_cleanup_finished;
#endif

// The text after the last "."; none when that "." opens the name.
std::string_view name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The last extension decides: "setup.EXE" matches, "setup.exe.part" does not. ".old" counts as
// having no extension, and the entries "." and ".." yield an empty one, so all three are passed
// over.
bool is_update_leftover(std::string_view name) {
  const std::string_view extension = name_extension(name);
  if (extension.empty() || !is_valid_utf8(extension)) return false;
  const std::string lowered = ascii_lowercase(extension);
  return lowered == "download" || lowered == "exe" || lowered == "old";
}

}  // namespace

// Only the last extension is replaced: "/a/app.v2.exe" gives "/a/app.v2.quillmar.old". A name
// whose only dot opens it, such as ".app", is kept whole and gives ".app.quillmar.old".
fs::path update_backup_path(const fs::path& executable) {
  const std::string name = executable.filename().native();
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return executable.parent_path() / (stem + ".quillmar.old");
}

void clean_update_leftovers(const fs::path& updates, const fs::path& executable) {
  // An empty path would become the relative name ".quillmar.old" and so point into the working
  // directory.
  if (!executable.empty()) ::unlink(update_backup_path(executable).c_str());
  DIR* dir = ::opendir(updates.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // unlink never removes a folder, so a folder with such a name stays.
    if (is_update_leftover(name)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void schedule_update_cleanup() {
  fs::path updates = app_data_dir() / "updates";
  std::chrono::milliseconds delay = kUpdateCleanupDelay;
  std::function<void()> finished;
#ifdef QUILLMAR_TEST_HOOKS
  {
    std::lock_guard lock(g_cleanup_hook_mutex);
    delay = g_cleanup_delay;
    finished = g_cleanup_finished;
  }
#endif
  try {
    // The lambda owns everything it uses, because the detached thread outlives this call. The
    // executable's path is looked up only after the delay.
    std::thread([updates = std::move(updates), delay, finished = std::move(finished)] {
      // sleep_for resumes after an interruption until the full time is over.
      std::this_thread::sleep_for(delay);
      clean_update_leftovers(updates, platform::running_executable_path());
      if (finished) finished();
    }).detach();
  } catch (...) {
    // Without a thread there is no clean-up this time; the next start tries again.
  }
}

#ifdef QUILLMAR_TEST_HOOKS
void set_update_cleanup_for_testing(std::chrono::milliseconds delay,
                                    std::function<void()> on_finished) {
  std::lock_guard lock(g_cleanup_hook_mutex);
  g_cleanup_delay = delay;
  g_cleanup_finished = std::move(on_finished);
}
#endif

}  // namespace quillmar

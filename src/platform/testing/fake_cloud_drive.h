// A CloudDrive over a real folder for tests, with switches for what the
// folder drive cannot be made to do: failed or skipped coordination, an
// accessor on another thread, accessors that unwind, files not downloaded,
// conflict versions, failing status queries. File work goes to a
// FolderCloudDrive pinned to the folder; coordination takes no lock, so a
// test may block one thread inside `on_coordinate` while others use the
// drive. Each call appends one line to the journal ("status <path>",
// "coordinate read <path>", ...).
#pragma once

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cloud_drive.h"

namespace quillmar::testing {

// What the fake throws from an operation named in `throw_in`.
struct FakeCloudDriveFault : std::runtime_error {
  FakeCloudDriveFault() : std::runtime_error("fake cloud drive fault") {}
};

class FakeCloudDrive : public platform::CloudDrive {
 public:
  // How coordinate() treats its accessor.
  enum class Coordination {
    Run,          // runs it on the calling thread and answers true
    Fail,         // answers false without running it
    Skip,         // answers true without running it
    OtherThread,  // runs it on a new thread, joined before answering true
    WithoutPath,  // runs it with no path, as a container that gave none
  };

  explicit FakeCloudDrive(std::filesystem::path root)
      : root_(root), folder_(std::chrono::milliseconds(0), std::move(root)) {}

  // Switches; each may be changed while other threads use the drive.
  void set_available(bool available) {
    with_lock([&] { available_ = available; });
  }
  void set_coordination(Coordination mode) {
    with_lock([&] { coordination_ = mode; });
  }
  // "read_file", "remove_file" or "create_directories".
  void set_throwing(const std::string& operation, bool on) {
    with_lock([&] {
      if (on) {
        throw_in_.insert(operation);
      } else {
        throw_in_.erase(operation);
      }
    });
  }
  void set_not_downloaded(const std::filesystem::path& path, bool on) {
    with_lock([&] {
      if (on) {
        not_downloaded_.insert(path);
      } else {
        not_downloaded_.erase(path);
      }
    });
  }
  // status() answers `error` for `path` (0: ask the folder again).
  void set_status_error(const std::filesystem::path& path, int error) {
    with_lock([&] {
      if (error == 0) {
        status_errors_.erase(path);
      } else {
        status_errors_[path] = error;
      }
    });
  }
  void set_conflict_versions(const std::filesystem::path& path,
                             std::vector<std::filesystem::path> files) {
    with_lock([&] { versions_[path] = std::move(files); });
  }
  // coordinate_within() answers `error` without running the accessor, as
  // the folder drive does for a coordination folder it cannot use (0: as
  // coordinate() does).
  void set_coordination_error(int error) {
    with_lock([&] { coordination_error_ = error; });
  }
  // Called inside coordinate() before the accessor, without the fake's lock.
  void set_on_coordinate(std::function<void(const std::filesystem::path&, Access)> hook) {
    with_lock([&] { on_coordinate_ = std::move(hook); });
  }

  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  void clear_journal() {
    with_lock([&] { journal_.clear(); });
  }
  const std::filesystem::path& root() const { return root_; }

  bool identity_available() override {
    note("identity");
    return with_lock([&] { return available_; }) && folder_.identity_available();
  }
  std::optional<std::filesystem::path> container_path() override {
    note("container_path");
    if (!with_lock([&] { return available_; })) return std::nullopt;
    return folder_.container_path();
  }
  int create_directories(const std::filesystem::path& dir) override {
    note("create_directories " + dir.string());
    maybe_throw("create_directories");
    return folder_.create_directories(dir);
  }
  int status(const std::filesystem::path& path) override {
    note("status " + path.string());
    const int error = with_lock([&] {
      const auto found = status_errors_.find(path);
      return found == status_errors_.end() ? 0 : found->second;
    });
    return error != 0 ? error : folder_.status(path);
  }
  bool is_not_downloaded(const std::filesystem::path& path) override {
    return with_lock([&] { return not_downloaded_.count(path) > 0; });
  }
  void start_download(const std::filesystem::path& path) override {
    note("start_download " + path.string());
  }
  bool coordinate(const std::filesystem::path& path, Access access,
                  const Accessor& accessor) override {
    note(std::string("coordinate ") + access_name(access) + " " + path.string());
    auto [mode, hook] = with_lock([&] { return std::make_pair(coordination_, on_coordinate_); });
    if (hook) hook(path, access);
    switch (mode) {
      case Coordination::Fail:
        return false;
      case Coordination::Skip:
        return true;
      case Coordination::WithoutPath:
        accessor(std::nullopt);
        return true;
      case Coordination::OtherThread: {
        std::exception_ptr thrown;
        std::thread worker([&] {
          try {
            accessor(path);
          } catch (...) {
            thrown = std::current_exception();
          }
        });
        worker.join();
        if (thrown) std::rethrow_exception(thrown);
        return true;
      }
      case Coordination::Run:
        break;
    }
    accessor(path);
    return true;
  }
  int coordinate_within(const std::filesystem::path& path, Access access,
                        std::optional<std::chrono::milliseconds> wait,
                        const Accessor& accessor) override {
    if (const int error = with_lock([&] { return coordination_error_; }); error != 0) {
      note(std::string("coordinate ") + access_name(access) + " " + path.string());
      return error;
    }
    return CloudDrive::coordinate_within(path, access, wait, accessor);
  }
  int read_file(const std::filesystem::path& path, std::size_t limit, std::string& out) override {
    note("read_file " + path.string());
    maybe_throw("read_file");
    return folder_.read_file(path, limit, out);
  }
  int read_file_ends(const std::filesystem::path& path, std::size_t window, std::size_t limit,
                     platform::FileEnds& out) override {
    note("read_file_ends " + path.string());
    maybe_throw("read_file");
    return folder_.read_file_ends(path, window, limit, out);
  }
  int remove_file(const std::filesystem::path& path) override {
    note("remove_file " + path.string());
    maybe_throw("remove_file");
    return folder_.remove_file(path);
  }
  std::vector<std::filesystem::path> unresolved_conflict_versions(
      const std::filesystem::path& path) override {
    note("versions " + path.string());
    return with_lock([&] {
      const auto found = versions_.find(path);
      return found == versions_.end() ? std::vector<std::filesystem::path>{} : found->second;
    });
  }
  void settle_versions(const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& keep) override {
    note("settle " + path.string());
    with_lock([&] {
      auto& listed = versions_[path];
      std::erase_if(listed, [&](const std::filesystem::path& version) {
        return std::find(keep.begin(), keep.end(), version) == keep.end();
      });
      if (listed.empty()) versions_.erase(path);
    });
  }
  int set_aside_version(const std::filesystem::path& path,
                        const std::filesystem::path& version) override {
    note("set aside " + version.string());
    return with_lock([&] {
      auto& listed = versions_[path];
      const auto found = std::find(listed.begin(), listed.end(), version);
      if (found == listed.end()) return ENOENT;
      listed.erase(found);
      set_aside_.push_back(version);
      return 0;
    });
  }
  std::vector<std::filesystem::path> set_aside() const {
    std::lock_guard lock(mutex_);
    return set_aside_;
  }

 private:
  static const char* access_name(Access access) {
    switch (access) {
      case Access::Read:
        return "read";
      case Access::Replace:
        return "replace";
      case Access::Delete:
        return "delete";
    }
    return "?";
  }

  template <class F>
  std::invoke_result_t<F&> with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  void note(std::string line) {
    with_lock([&] { journal_.push_back(std::move(line)); });
  }
  void maybe_throw(const std::string& operation) {
    if (with_lock([&] { return throw_in_.count(operation) > 0; })) throw FakeCloudDriveFault();
  }

  const std::filesystem::path root_;
  platform::FolderCloudDrive folder_;
  mutable std::mutex mutex_;
  bool available_ = true;
  Coordination coordination_ = Coordination::Run;
  int coordination_error_ = 0;
  std::set<std::string> throw_in_;
  std::set<std::filesystem::path> not_downloaded_;
  std::map<std::filesystem::path, int> status_errors_;
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> versions_;
  std::vector<std::filesystem::path> set_aside_;
  std::function<void(const std::filesystem::path&, Access)> on_coordinate_;
  std::vector<std::string> journal_;
};

}  // namespace quillmar::testing

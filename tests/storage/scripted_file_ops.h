// File operations for fault injection: every step runs the real one unless the
// script fails it with EIO, by its place among all steps or by its name and
// call number.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/durable_write.h"

namespace quillmar::testing {

class ScriptedFileOps final : public FileOps {
 public:
  using Path = std::filesystem::path;

  // The step numbered `fail_at` fails, counting every step from 0.
  std::optional<int> fail_at;
  // The n-th call (from 1) of the named step fails.
  std::map<std::string, int> fail_call;
  // Runs after every read that succeeded, with the path and the bytes read; may change them.
  std::function<void(const Path&, std::string&)> after_read;
  // Runs before every step that names a path, with the step's name and that path.
  std::function<void(const std::string&, const Path&)> before_step;

  // The step that failed last; empty while none has.
  std::string failed_step;
  // Where each rename that succeeded put its file, in order.
  std::vector<Path> renamed_to;
  // The permission bits of each file made by create_exclusive, as created.
  std::vector<mode_t> created_modes;

  bool failed() const { return !failed_step.empty(); }

  int create_directories(const Path& dir) override {
    return step("create_directories", [&] { return FileOps::create_directories(dir); });
  }
  int create_exclusive(const Path& path, int& fd) override {
    return step("create_exclusive", path, [&] {
      const int e = FileOps::create_exclusive(path, fd);
      struct stat st;
      if (e == 0 && ::fstat(fd, &st) == 0) created_modes.push_back(st.st_mode & 07777);
      return e;
    });
  }
  int open_read_only(const Path& path, int& fd) override {
    return step("open_read_only", [&] { return FileOps::open_read_only(path, fd); });
  }
  int set_mode(const Path& path, mode_t mode) override {
    return step("set_mode", path, [&] { return FileOps::set_mode(path, mode); });
  }
  int set_descriptor_mode(int fd, mode_t mode) override {
    return step("set_descriptor_mode", [&] { return FileOps::set_descriptor_mode(fd, mode); });
  }
  int set_regular_file_mode(const Path& path, mode_t mode, bool& regular) override {
    return step("set_regular_file_mode", path,
                [&] { return FileOps::set_regular_file_mode(path, mode, regular); });
  }
  int write_some(int fd, const char* data, std::size_t size, std::size_t& written) override {
    return step("write_some", [&] { return FileOps::write_some(fd, data, size, written); });
  }
  int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override {
    return step("start_writeback", [&] { return FileOps::start_writeback(fd, offset, size); });
  }
  int full_fsync(int fd) override {
    return step("full_fsync", [&] { return FileOps::full_fsync(fd); });
  }
  int close(int fd) override {
    // A failed close still releases the descriptor.
    const int real = FileOps::close(fd);
    return step("close", [&] { return real; });
  }
  int read_file(const Path& path, std::string& out) override {
    return step("read_file", [&] {
      const int e = FileOps::read_file(path, out);
      if (e == 0 && after_read) after_read(path, out);
      return e;
    });
  }
  int copy_file(const Path& from, const Path& to) override {
    return step("copy_file", [&] { return FileOps::copy_file(from, to); });
  }
  int rename(const Path& from, const Path& to) override {
    const int result = step("rename", [&] { return FileOps::rename(from, to); });
    if (result == 0) renamed_to.push_back(to);
    return result;
  }
  int remove(const Path& path) override {
    return step("remove", [&] { return FileOps::remove(path); });
  }

 private:
  template <class F>
  int step(const char* name, const Path& path, F run) {
    if (before_step) before_step(name, path);
    return step(name, run);
  }
  template <class F>
  int step(const char* name, F run) {
    const int index = steps_++;
    const int call = ++calls_[name];
    const auto scripted = fail_call.find(name);
    if (index == fail_at || (scripted != fail_call.end() && scripted->second == call)) {
      failed_step = name;
      return EIO;
    }
    return run();
  }

  int steps_ = 0;
  std::map<std::string, int> calls_;
};

}  // namespace quillmar::testing

// A fresh home for an application run by tests, benchmarks and fuzzers: its
// folders, the synced folder and the browser's files all below one root.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "shell/application.h"

namespace quillmar::testing {

inline AppPaths temp_app_paths(const std::filesystem::path& root) {
  AppPaths paths;
  paths.data_dir = root / "home/.local/share/Quillmar";
  paths.cache_dir = root / "home/.cache/Quillmar";
  paths.logs_dir = root / "home/.local/state/Quillmar";
  paths.browser.data_dir = paths.data_dir;
  paths.browser.home = root / "home";
  return paths;
}

// Points HOME and the synced folder below `root`, for the code that finds
// them through the environment (the work database, folder sync).
inline void use_temp_home(const std::filesystem::path& root) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  for (const char* xdg : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(xdg);
  ::setenv("QUILLMAR_CLOUD_DRIVE_DIR", (root / "drive").c_str(), 1);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "drive");
}

}  // namespace quillmar::testing

// Browser integration paths in a throwaway folder, laid out as an installed
// copy: the application's folder holds an executable host program, which
// registration looks for beside the running executable.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "browser_integration/registration/manifest.h"
#include "file_support.h"

namespace quillmar::testing {

inline std::filesystem::path place_browser_host_beside(const std::filesystem::path& executable) {
  std::filesystem::create_directories(executable.parent_path());
  const std::filesystem::path host = executable.parent_path() / "quillmar-browser-host";
  write_file(host, "#!/bin/sh\n");
  ::chmod(host.c_str(), 0755);
  return host;
}

class BrowserPathsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.data_dir = dir_ / "data";
    paths_.home = dir_ / "home";
    paths_.executable = dir_ / "app" / "corvantel-vault";
    host_ = place_browser_host_beside(paths_.executable);
  }

  BrowserPaths paths_;
  std::filesystem::path host_;
};

}  // namespace quillmar::testing

// The public JSON parsing suite: y_ files must be accepted, n_ files rejected
// and i_ files must not crash, by both the skipping and the tree-building paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json/value.h"

namespace quillmar::json {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(JsonTestSuite, AcceptsRejectsAndSurvivesEveryFile) {
  const fs::path dir = fs::path(QUILLMAR_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int accepted = 0, rejected = 0, other = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = slurp(entry.path());
    const bool skipped = static_cast<bool>(validate(text));
    const bool parsed = static_cast<bool>(parse(text));
    if (name.starts_with("y_")) {
      EXPECT_TRUE(skipped) << name;
      EXPECT_TRUE(parsed) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(skipped) << name;
      EXPECT_FALSE(parsed) << name;
      ++rejected;
    } else {
      ++other;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
  EXPECT_GT(other, 20);
}

}  // namespace
}  // namespace quillmar::json

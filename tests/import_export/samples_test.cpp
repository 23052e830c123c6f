// Exports that real programs wrote (../shared/data/import-samples, read where
// it lies): each reads with its source into records with their logins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "import_export/source_parser.h"

namespace quillmar {
namespace {

const std::filesystem::path kSamples =
    std::filesystem::path(QUILLMAR_SHARED_DATA_DIR) / "import-samples";

TEST(ImportSamples, EveryExportReads) {
  if (!std::filesystem::is_directory(kSamples)) {
    GTEST_SKIP() << "no export samples under " << kSamples;
  }
  const std::vector<ImportSourceFormat> sources = {
      ImportSourceFormat::chrome_csv,    ImportSourceFormat::firefox_csv,
      ImportSourceFormat::safari_csv,    ImportSourceFormat::bitwarden_json,
      ImportSourceFormat::bitwarden_csv, ImportSourceFormat::one_password_csv,
      ImportSourceFormat::lastpass_csv,  ImportSourceFormat::keepass_csv};
  std::size_t files = 0;
  for (ImportSourceFormat source : sources) {
    const auto dir = kSamples / std::string(source.wire_name());
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".md") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      auto parsed = parse_import_source(source, text.str());
      ASSERT_TRUE(parsed) << entry.path() << ": " << parsed.error();
      ASSERT_FALSE(parsed->records.empty()) << entry.path();
      std::size_t with_password = 0;
      for (const auto& record : parsed->records) {
        EXPECT_EQ(record.source_label, source.display_name());
        with_password += !record.password.empty();
      }
      EXPECT_GT(with_password, 0u) << entry.path();
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace quillmar

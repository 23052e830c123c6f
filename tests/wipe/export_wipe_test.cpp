#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "freed_blocks.h"
#include "import_export/plaintext_export.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kExportLongSecret = "Zt7-export-marker-long-enough-for-the-heap";
constexpr std::string_view kExportShortSecret = "Wp2shortExp";

// A plaintext export of records holding the marker as a password (escaped),
// a note (quoted) and a custom field: the text built, the JSON of the fields,
// the bytes read back and the check's rows are all zeroed before release.
class ExportFreedBlocks : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmar-export-wipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    UnlockedVault vault;
    const std::string secret(GetParam());
    for (int i = 0; i < 200; ++i) {
      Record record;
      record.id = "r" + std::to_string(i);
      record.title = "Site " + std::to_string(i);
      record.fields = {
          {"password", "=" + secret}, {"notes", "a,\"" + secret + "\"\n"}, {"pin", secret}};
      vault.data.records.push_back(std::move(record));
    }
    (*session_.lock())->emplace(std::move(vault));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  Guarded<SessionSlot> session_;
};

TEST_P(ExportFreedBlocks, NoCopyOutlivesTheExport) {
  const std::string target = (dir_ / "out.csv").string();
  {
    FreedBlockWatch watch(GetParam());
    auto exported =
        export_plaintext_csv(session_, target, true, [](const UnlockedVault&) { return Status{}; });
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(watch.hits(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, ExportFreedBlocks,
                         ::testing::Values(kExportLongSecret, kExportShortSecret));

}  // namespace
}  // namespace quillmar::testing

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "freed_blocks.h"
#include "import_export/preview.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kImportLongSecret = "Vx9-import-marker-long-enough-for-the-heap";
constexpr std::string_view kImportShortSecret = "Qm4shortImp";

// Export files are put together on the stack: a heap buffer holding the
// marker, freed unwiped before the watch, could be handed out again and seen
// when freed.
struct Buffer {
  std::array<char, 16384> bytes{};
  std::size_t size = 0;
  void add(std::string_view text) {
    std::memcpy(bytes.data() + size, text.data(), text.size());
    size += text.size();
  }
};

template <class F>
void write_export_file(const std::filesystem::path& path, F&& fill) {
  Buffer buffer;
  fill(buffer);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, buffer.bytes.data(), buffer.size), static_cast<ssize_t>(buffer.size));
  ::close(fd);
}

// A preview of a file holding the marker, then a second preview that replaces
// it, then a clear: no block handed back to the heap meanwhile may still hold
// the marker.
class ImportFreedBlocks : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmar-import-wipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    (*session_.lock())->emplace();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void expect_no_copy_after_replace_and_clear(ImportSourceFormat format,
                                              const std::filesystem::path& first,
                                              const std::filesystem::path& second) {
    FreedBlockWatch watch(GetParam());
    for (const auto& path : {first, second}) {
      auto answer = prepare_import_preview(session_, import_session_, format, path.string());
      ASSERT_TRUE(answer) << answer.error();
      // Its samples show fields secret by the model (a note): the page bridge
      // wipes the answer once handed over.
      wipe(*answer);
    }
    ASSERT_TRUE(clear_import_preview(import_session_));
    EXPECT_EQ(watch.hits(), 0u);
  }

  std::filesystem::path dir_;
  Guarded<SessionSlot> session_;
  ImportSessionSlot import_session_;
};

// The marker as a password (quoted, with a doubled quote, so the reader
// assembles it from parts) and as a note.
TEST_P(ImportFreedBlocks, ChromeCsv) {
  const auto first = dir_ / "first.csv";
  const auto second = dir_ / "second.csv";
  write_export_file(first, [&](Buffer& b) {
    b.add("name,username,password,note\r\n");
    for (int i = 0; i < 50; ++i) {
      b.add("Site,user,\"a\"\"");
      b.add(GetParam());
      b.add("\",");
      b.add(GetParam());
      b.add("\r\n");
    }
  });
  write_export_file(second, [](Buffer& b) { b.add("name,password\nOther,other-secret\n"); });
  expect_no_copy_after_replace_and_clear(ImportSourceFormat::chrome_csv, first, second);
}

// The marker as a password (split by a reference, so the reader joins it
// from pieces), as a custom value, and in an older copy in the History, which
// is skipped.
void write_keepass_export(const std::filesystem::path& path, std::string_view secret, int entries) {
  write_export_file(path, [&](Buffer& b) {
    b.add("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Root><Group><Name>G</Name>\n");
    for (int i = 0; i < entries; ++i) {
      b.add("<Entry><String><Key>Title</Key><Value>Site</Value></String>");
      b.add("<String><Key>Password</Key><Value ProtectInMemory=\"True\">a&amp;");
      b.add(secret);
      b.add("</Value></String><String><Key>Recovery</Key><Value>");
      b.add(secret);
      b.add("</Value></String><History><Entry><String><Key>Password</Key><Value>");
      b.add(secret);
      b.add("</Value></String></Entry></History></Entry>\n");
    }
    b.add("</Group></Root></KeePassFile>\n");
  });
}

TEST_P(ImportFreedBlocks, KeePassXml) {
  const auto first = dir_ / "first.xml";
  const auto second = dir_ / "second.xml";
  write_keepass_export(first, GetParam(), 30);
  write_keepass_export(second, "other-secret", 1);
  expect_no_copy_after_replace_and_clear(ImportSourceFormat::keepass_xml, first, second);
}

INSTANTIATE_TEST_SUITE_P(Secrets, ImportFreedBlocks,
                         ::testing::Values(kImportLongSecret, kImportShortSecret));

}  // namespace
}  // namespace quillmar::testing

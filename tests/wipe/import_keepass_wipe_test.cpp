#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "freed_blocks.h"
#include "import_export/preview.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kLongSecret = "Vx9-keepass-marker-long-enough-for-the-heap";
constexpr std::string_view kShortSecret = "Qm4shortKpx";

// A KeePass XML export holding the marker as a password (split by a
// reference, so the reader joins it from pieces), as a custom value, and in
// an older copy in the History, which is skipped: after the preview, a second
// one that replaces it, and a clear, no block handed back to the heap may
// still hold the marker.
struct Buffer {
  std::array<char, 16384> bytes{};
  std::size_t size = 0;
  void add(std::string_view text) {
    std::memcpy(bytes.data() + size, text.data(), text.size());
    size += text.size();
  }
};

void write_export(const std::filesystem::path& path, std::string_view secret, int entries) {
  Buffer b;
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, b.bytes.data(), b.size), static_cast<ssize_t>(b.size));
  ::close(fd);
}

class KeePassXmlFreedBlocks : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmar-keepass-wipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    (*session_.lock())->emplace();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  Guarded<SessionSlot> session_;
  ImportSessionSlot import_session_;
};

TEST_P(KeePassXmlFreedBlocks, PreviewReplaceAndClearLeaveNoCopy) {
  const auto first = dir_ / "first.xml";
  const auto second = dir_ / "second.xml";
  write_export(first, GetParam(), 30);
  write_export(second, "other-secret", 1);
  FreedBlockWatch watch(GetParam());
  for (const auto& path : {first, second}) {
    auto answer = prepare_import_preview(session_, import_session_, ImportSourceFormat::keepass_xml,
                                         path.string());
    ASSERT_TRUE(answer) << answer.error();
  }
  ASSERT_TRUE(clear_import_preview(import_session_));
  EXPECT_EQ(watch.hits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Secrets, KeePassXmlFreedBlocks,
                         ::testing::Values(kLongSecret, kShortSecret));

}  // namespace
}  // namespace quillmar::testing

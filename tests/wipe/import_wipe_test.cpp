#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "freed_blocks.h"
#include "import_export/preview.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kLongSecret = "Vx9-import-marker-long-enough-for-the-heap";
constexpr std::string_view kShortSecret = "Qm4shortImp";

// A preview of a file holding the marker as a password (quoted, with a
// doubled quote, so the reader assembles it from parts) and as a note, then
// a second preview that replaces it, then a clear: no block handed back to
// the heap meanwhile may still hold the marker.
struct Buffer {
  std::array<char, 8192> bytes{};
  std::size_t size = 0;
  void add(std::string_view text) {
    std::memcpy(bytes.data() + size, text.data(), text.size());
    size += text.size();
  }
};

template <class F>
void write_file(const std::filesystem::path& path, F&& fill) {
  Buffer buffer;
  fill(buffer);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, buffer.bytes.data(), buffer.size), static_cast<ssize_t>(buffer.size));
  ::close(fd);
}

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

  std::filesystem::path dir_;
  Guarded<SessionSlot> session_;
  ImportSessionSlot import_session_;
};

TEST_P(ImportFreedBlocks, PreviewReplaceAndClearLeaveNoCopy) {
  const auto first = dir_ / "first.csv";
  const auto second = dir_ / "second.csv";
  // Written from the stack: a heap buffer holding the marker, freed unwiped
  // before the watch, could be handed out again and seen when freed.
  write_file(first, [&](Buffer& b) {
    b.add("name,username,password,note\r\n");
    for (int i = 0; i < 50; ++i) {
      b.add("Site,user,\"a\"\"");
      b.add(GetParam());
      b.add("\",");
      b.add(GetParam());
      b.add("\r\n");
    }
  });
  write_file(second, [](Buffer& b) { b.add("name,password\nOther,other-secret\n"); });
  FreedBlockWatch watch(GetParam());
  for (const auto& path : {first, second}) {
    auto answer = prepare_import_preview(session_, import_session_, ImportSourceFormat::chrome_csv,
                                         path.string());
    ASSERT_TRUE(answer) << answer.error();
  }
  ASSERT_TRUE(clear_import_preview(import_session_));
  EXPECT_EQ(watch.hits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Secrets, ImportFreedBlocks, ::testing::Values(kLongSecret, kShortSecret));

}  // namespace
}  // namespace quillmar::testing

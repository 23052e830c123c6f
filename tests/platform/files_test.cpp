#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace quillmar::platform {
namespace {

// Pages made present keep what they hold, whatever the range's bounds; a
// buffer reserved and not yet written takes its bytes as any other.
TEST(Files, PagesMadePresentKeepWhatTheyHold) {
  std::string bytes(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const std::string before = bytes;
  struct Range {
    std::size_t offset, size;
  };
  for (const Range r : {Range{0, 0}, Range{5, 100}, Range{4095, 2}, Range{1, bytes.size() - 1},
                        Range{0, bytes.size()}, Range{12345, 1 << 20}}) {
    SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.size);
    EXPECT_EQ(make_pages_present(bytes.data() + r.offset, r.size), 0);
    EXPECT_TRUE(bytes == before);
  }
  std::string room;
  room.reserve(std::size_t{9} << 20);
  EXPECT_EQ(make_pages_present(room.data(), room.capacity()), 0);
  room = before;
  EXPECT_TRUE(room == before);
}

}  // namespace
}  // namespace quillmar::platform

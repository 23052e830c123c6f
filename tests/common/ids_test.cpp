#include "common/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

TEST(Ids, UuidV4HasCanonicalLowercaseForm) {
  // One at a time, and from a batch across several of its blocks.
  UuidBatch batch;
  const std::vector<std::pair<const char*, std::function<std::string()>>> sources = {
      {"new_uuid_v4", [] { return new_uuid_v4(); }},
      {"UuidBatch", [&batch] { return batch.next(); }},
  };
  for (const auto& [name, make] : sources) {
    SCOPED_TRACE(name);
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 1000; ++i) {
      const std::string id = make();
      ASSERT_EQ(id.size(), 36u) << id;
      for (std::size_t j = 0; j < id.size(); ++j) {
        if (j == 8 || j == 13 || j == 18 || j == 23) {
          ASSERT_EQ(id[j], '-') << id;
        } else {
          ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
        }
      }
      EXPECT_EQ(id[14], '4') << id;
      variants.insert(id[19]);
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // The variant keeps the top bits 10 and leaves the next two random.
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
  }
}

TEST(Ids, RandomBytesFillTheWholeBuffer) {
  // Older kernels hand out at most 32 MiB - 1 bytes per getrandom(2) call.
  std::vector<unsigned char> buffer(40u << 20);
  random_bytes(buffer);
  const auto tail = buffer.end() - 4096;
  EXPECT_TRUE(std::any_of(tail, buffer.end(), [](unsigned char b) { return b != 0; }));

  std::vector<unsigned char> empty;
  random_bytes(empty);
}

}  // namespace
}  // namespace quillmar

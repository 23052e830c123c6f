// The pending rows packed while an import writes: every member of every row
// comes back as it was, in order, empty values and maps included.
#include "import_export/packed_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "packed_rows_support.h"

namespace quillmar::testing {
namespace {

TEST(PackedImportRows, UnpacksEveryMemberOfEveryRowAsItWas) {
  std::vector<NormalizedImportRecord> rows = {full_import_row("a"), NormalizedImportRecord(),
                                              full_import_row("b")};
  // Values that a text with lengths could misread: empty, long, and NUL bytes.
  rows[2].notes = std::string(100'000, 'n');
  rows[2].password = std::string("with\0nul", 8);
  rows[2].raw_fields[""] = "";
  const std::vector<NormalizedImportRecord> before = rows;

  const PackedImportRows packed(rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_GT(packed.bytes(), 100'000u);
  const std::vector<NormalizedImportRecord> after = packed.unpack();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(import_row_members(after[i]), import_row_members(before[i]));
  }
  // Unpacked again, the same.
  EXPECT_EQ(import_row_members(packed.unpack()[2]), import_row_members(before[2]));
}

TEST(PackedImportRows, NoRows) {
  std::vector<NormalizedImportRecord> rows;
  const PackedImportRows packed(rows);
  EXPECT_TRUE(packed.unpack().empty());
}

}  // namespace
}  // namespace quillmar::testing

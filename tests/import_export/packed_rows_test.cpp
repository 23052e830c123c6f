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
  // Read one at a time, rows passed over or asked for twice included.
  PackedImportRows::Cursor cursor(packed);
  EXPECT_EQ(import_row_members(cursor.at(0)), import_row_members(before[0]));
  EXPECT_EQ(import_row_members(cursor.at(2)), import_row_members(before[2]));
  EXPECT_EQ(import_row_members(cursor.at(2)), import_row_members(before[2]));
  // Each row in turn: an empty row after a full one keeps nothing of it.
  PackedImportRows::Cursor each(packed);
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(import_row_members(each.at(i)), import_row_members(before[i]));
  }
  PackedImportRows::Cursor from_middle(packed);
  EXPECT_EQ(import_row_members(from_middle.at(1)), import_row_members(before[1]));
  EXPECT_EQ(packed.size(), 3u);
}

// Sizes are written in as few bytes as they need: a text of 127 bytes and
// one of 128, 16,383 and 16,384 sit at the edges of one, two and three.
TEST(PackedImportRows, SizesAtTheEdgesOfTheirBytes) {
  std::vector<NormalizedImportRecord> rows(4);
  const std::size_t sizes[] = {127, 128, 16'383, 16'384};
  for (std::size_t i = 0; i < 4; ++i) rows[i].notes = std::string(sizes[i], 'a' + i);
  const std::vector<NormalizedImportRecord> before = rows;
  const PackedImportRows packed(rows);
  PackedImportRows::Cursor cursor(packed);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(import_row_members(cursor.at(i)), import_row_members(before[i]));
  }
}

TEST(PackedImportRows, NoRows) {
  std::vector<NormalizedImportRecord> rows;
  const PackedImportRows packed(rows);
  EXPECT_TRUE(packed.unpack().empty());
}

}  // namespace
}  // namespace quillmar::testing

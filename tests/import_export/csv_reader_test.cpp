// The import's CSV reader: its limits at their exact boundaries, header
// errors, row numbers, "extra_columns", and the lenient quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/csv_support.h"

namespace quillmar {
namespace {

// Feeds short and generated CSV texts to read_import_csv and checks either the error or the parsed
// table. A table holds headers, rows keyed by normalised header, and issues that do not block the
// import; an error is a code, in some cases followed by a colon and a row number or header.
// repeat_line and header_of build inputs that land on a limit or one past it, so each bound is
// pinned from both sides. The last tests cover row-by-row delivery, record counting and alias
// lookup in a row.
std::string repeat_line(const std::string& line, std::size_t n) {
  std::string out;
  out.reserve(line.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += line;
  return out;
}

// Numbers the columns from zero: header_of(3) gives "c0,c1,c2" and a newline. Distinct names keep
// the duplicate-header error out of the limit tests.
std::string header_of(std::size_t columns) {
  std::string out;
  for (std::size_t i = 0; i < columns; ++i) out += (i ? ",c" : "c") + std::to_string(i);
  return out + "\n";
}

TEST(ImportCsv, FailuresAndTheirCodes) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The number after import_field_too_large counts the header as row 1: a and b are rows 2 and 3,
  // so the oversized field is in row 4. A duplicate header is named in the spelling of its later
  // occurrence.
  const std::vector<Case> cases = {
      {"", "import_empty_file"},
      {"  \r\n\t\n \xE3\x80\x80", "import_empty_file"},  // U+3000 is white space too
      {header_of(257), "import_csv_column_limit"},
      {"Name,,name\n", "import_csv_empty_header"},
      {"a, \xEF\xBB\xBF ,b\n", "import_csv_empty_header"},
      {"Title,title\n", "import_csv_duplicate_header:title"},
      {"x, Title ,TITLE\n", "import_csv_duplicate_header:TITLE"},
      {"x\n" + repeat_line("v\n", 100'001), "import_record_limit"},
      {"x\na\nb\n" + std::string(1'048'577, 'z') + "\n", "import_field_too_large:4"},
      // An extra field counts too.
      {"x\na," + std::string(1'048'577, 'z') + "\n", "import_field_too_large:2"},
  };
  for (const auto& c : cases) {
    auto table = read_import_csv(c.text);
    ASSERT_FALSE(table) << c.error;
    EXPECT_EQ(table.error(), c.error);
  }
}

TEST(ImportCsv, AcceptsEveryLimitExactly) {
  // One value for 256 headers: the missing columns are filled with empty strings, so at("c255")
  // finds a key instead of throwing.
  auto wide = read_import_csv(header_of(256) + "1\n");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->headers.size(), 256u);
  EXPECT_EQ(wide->rows.at(0).at("c255"), "");

  auto many = read_import_csv("x\n" + repeat_line("v\n", 100'000));
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->rows.size(), 100'000u);

  // The enclosing quotes do not count towards the limit: 1,048,578 bytes on the line hold a field
  // of 1,048,576.
  auto large = read_import_csv("x\n\"" + std::string(1'048'576, 'z') + "\"\n");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->rows.at(0).at("x").size(), 1'048'576u);

  auto header_only = read_import_csv("name,url");
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->rows.empty());
}

TEST(ImportCsv, NormalisesHeaders) {
  auto table = read_import_csv("  Name ,URL,\xEF\xBB\xBF\xEF\xBB\xBFNotes\nA,b,c\n");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->headers, (std::vector<std::string>{"name", "url", "notes"}));
  EXPECT_EQ(table->rows.at(0).at("notes"), "c");
}

// Rows count records, not lines: a quoted line break and blank lines do not
// shift them.
TEST(ImportCsv, ExtraColumnsAndRowNumbers) {
  // The records are the header (1), a,b,c (2), the quoted one (3, ended by a bare carriage
  // return), lone (4) and 1,2,3,4 (5).
  auto table = read_import_csv("x,y\r\na,b,c\r\n\r\n\n\"multi\nline\",2\rlone\n1,2,3,4\n");
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->rows.size(), 4u);
  EXPECT_EQ(table->rows[0], (ImportFieldMap{{"x", "a"}, {"y", "b"}}));
  EXPECT_EQ(table->rows[1], (ImportFieldMap{{"x", "multi\nline"}, {"y", "2"}}));
  EXPECT_EQ(table->rows[2], (ImportFieldMap{{"x", "lone"}, {"y", ""}}));
  // One issue per record, however many fields are extra: row 5 has two and is reported once.
  ASSERT_EQ(table->issues.size(), 2u);
  EXPECT_EQ(table->issues[0].row, 2u);
  EXPECT_EQ(table->issues[1].row, 5u);
  for (const auto& issue : table->issues) {
    EXPECT_EQ(issue.code, "extra_columns");
    EXPECT_EQ(issue.message, "该行包含标题之外的额外列");
    EXPECT_FALSE(issue.blocking);
  }
}

TEST(ImportCsv, QuotingIsLenientAndFieldsKeepTheirSpaces) {
  struct Case {
    std::string cell;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("a ""quoted"" word")", R"(a "quoted" word)"},
      {R"("a,b")", "a,b"},
      {R"(in"side)", R"(in"side)"},
      {R"("closed"after)", "closedafter"},
      {"  padded  ", "  padded  "},
      {R"("unclosed)", "unclosed"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto table = read_import_csv("x\n" + c.cell);
    ASSERT_TRUE(table) << c.cell;
    // A cell of two quotes is still a record with an empty value, unlike a blank line, which is
    // skipped.
    ASSERT_EQ(table->rows.size(), 1u) << c.cell;
    EXPECT_EQ(table->rows[0].at("x"), c.value) << c.cell;
  }
}

TEST(ImportCsv, HandsRowsOnAsRead) {
  std::vector<std::string> headers;
  std::vector<ImportIssue> issues;
  std::vector<std::string> seen;
  auto read = read_import_csv_rows("x\n1\n2\n", headers, issues,
                                   [&](const ImportFieldMap& row) { seen.push_back(row.at("x")); });
  ASSERT_TRUE(read);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  // The header and the blank line are not counted, and the quoted line break does not split its
  // record.
  EXPECT_EQ(count_import_csv_records("x\n1\n\n\"2\n3\"\n4", 10), 3u);
  // The second argument caps the count: three records are present, but 2 is returned.
  EXPECT_EQ(count_import_csv_records("x\n1\n2\n3", 2), 2u);
}

TEST(FieldByAlias, FirstPresentAliasDecidesEvenWhenEmpty) {
  const ImportFieldMap row = {{"url", ""}, {"uri", "x"}, {"name", "N"}};
  EXPECT_EQ(field_by_alias(row, {"url", "uri"}), "");
  EXPECT_EQ(field_by_alias(row, {"uri", "url"}), "x");
  EXPECT_EQ(field_by_alias(row, {"URL"}), "");
  // Aliases match whatever their case, and an absent one passes the search on to the next.
  EXPECT_EQ(field_by_alias(row, {"login_uri", "NAME"}), "N");
  EXPECT_EQ(field_by_alias(row, {"missing"}), "");
}

}  // namespace
}  // namespace quillmar

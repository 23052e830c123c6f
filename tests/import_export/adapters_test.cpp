// The source layouts: the common row mapper, the Bitwarden CSV and generic
// steps, the Bitwarden JSON reader and the source dispatch's CSV path.
#include "import_export/adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/source_parser.h"

namespace quillmar {
namespace {

// Feeds small field maps, CSV texts and JSON texts to the import readers and compares the
// normalized records, issues and error codes they give back. The row tests hand a field map
// straight to a mapper, so no CSV parsing is involved; the last test goes through
// parse_import_source and so covers header checks, title fallback and source labels together.
// Where a rule has many inputs, a table of cases is walked by one loop, with the input streamed
// into the failure message. The tests share no state and can run in any order.
NormalizedImportRecord generic(const ImportFieldMap& row) { return map_generic_csv_row(row); }

TEST(ImportRowMapper, FavouriteCells) {
  struct Case {
    std::string cell;
    bool favorite;
  };
  // Letter case does not matter but the whole cell must match: "TRUE" counts, while " true" with
  // its leading space and the short "y" do not.
  const std::vector<Case> cases = {{"TRUE", true},   {"Yes", true}, {"1", true}, {"y", false},
                                   {" true", false}, {"2", false},  {"", false}};
  for (const auto& c : cases) {
    // The same cell goes in under both column names, so the two aliases cannot drift apart. The
    // empty second argument means no title aliases, as only the favourite flag is at stake.
    EXPECT_EQ(map_csv_row({{"favorite", c.cell}}, {}).favorite, c.favorite) << c.cell;
    EXPECT_EQ(map_csv_row({{"fav", c.cell}}, {}).favorite, c.favorite) << c.cell;
  }
}

TEST(ImportRowMapper, TagCells) {
  struct Case {
    std::string cell;
    std::vector<std::string> tags;
  };
  // Both ";" and "," separate tags, pieces are trimmed and empty pieces dropped: "a; b,,c ;"
  // splits into "a", " b", "", "c " and "", leaving a, b and c. A space inside a tag stays. The
  // bytes E3 80 80 are the UTF-8 form of the ideographic space, which is trimmed like an ordinary
  // one.
  const std::vector<Case> cases = {
      {"a; b,,c ;", {"a", "b", "c"}},
      {"", {}},
      {" ; , ", {}},
      {"work stuff,\xE3\x80\x80home\xE3\x80\x80", {"work stuff", "home"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_csv_row({{"tags", c.cell}}, {}).tags, c.tags) << c.cell;
}

TEST(ImportRowMapper, AliasesRemainingAndRawFields) {
  // The title's aliases for this call, tried in order. "NAME" finds the row's "name", so the
  // table's letter case does not matter.
  const std::array<std::string_view, 2> table = {"NAME", "title"};
  const ImportFieldMap row = {{"name", ""},    {"title", "T"}, {"user", "u"},
                              {"totp", "otp"}, {"extra", "n"}, {"grouping", "g"},
                              {"custom", "c"}, {"blank", ""},  {"timecreated", "1"}};
  const auto record = map_csv_row(row, table);
  EXPECT_EQ(record.title, "");  // "name" is present, so "title" is not consulted
  EXPECT_EQ(record.username, "u");
  EXPECT_EQ(record.totp, "otp");
  EXPECT_EQ(record.notes, "n");
  EXPECT_EQ(record.folder, "g");
  EXPECT_EQ(record.created_at, "1");
  EXPECT_EQ(record.source_label, "");
  // Cells that filled a member through an alias, such as "user" and "extra", stay here too. Empty
  // cells ("name", "blank") are left out, and so is "title", although its "T" was not used.
  EXPECT_EQ(record.remaining_fields, (ImportFieldMap{{"custom", "c"},
                                                     {"extra", "n"},
                                                     {"grouping", "g"},
                                                     {"timecreated", "1"},
                                                     {"totp", "otp"},
                                                     {"user", "u"}}));
  // The raw fields are the row as it came, empty cells included, unlike the remaining fields
  // above.
  EXPECT_EQ(record.raw_fields, row);
}

TEST(ImportRowMapper, BitwardenCsvKeepsTheFieldsCellWhole) {
  // The "fields" cell is stored under "bitwarden_fields", the name another column of this row
  // already has. The cell must win over that column's text "column", and its line break must
  // survive instead of being split into PIN and Region.
  const auto record = map_bitwarden_csv_row(
      {{"fields", "PIN: 1\nRegion: eu"}, {"name", "VPN"}, {"bitwarden_fields", "column"}});
  EXPECT_EQ(record.remaining_fields.at("bitwarden_fields"), "PIN: 1\nRegion: eu");
  EXPECT_EQ(record.remaining_fields.size(), 1u);
}

TEST(ImportGenericMapper, FormulaEscapes) {
  struct Case {
    std::string version;
    std::string cell;
    std::string title;
  };
  // The version decides which apostrophes are escapes. v1 strips one only before "=", "+", "-" or
  // "@"; v2 also before a tab, a carriage return or another apostrophe, so "''x" becomes "'x"
  // there and stays whole under v1. Version names match exactly: "Apostrophe_v1", an empty name
  // and the unknown v3 leave the cell alone.
  const std::vector<Case> cases = {
      {"apostrophe_v1", "'=SUM(A1)", "=SUM(A1)"},
      {"apostrophe_v1", "'+1", "+1"},
      {"apostrophe_v1", "'-5", "-5"},
      {"apostrophe_v1", "'@x", "@x"},
      {"apostrophe_v1", "'abc", "'abc"},
      {"apostrophe_v1", "'", "'"},
      {"apostrophe_v1", "''x", "''x"},
      {"apostrophe_v1", "'\tx", "'\tx"},
      {"Apostrophe_v1", "'=x", "'=x"},
      {"", "'=x", "'=x"},
      {"apostrophe_v2", "'=x", "=x"},
      {"apostrophe_v2", "'\tx", "\tx"},
      {"apostrophe_v2", "'\rx", "\rx"},
      {"apostrophe_v2", "''x", "'x"},
      {"apostrophe_v2", "'a", "'a"},
      {"apostrophe_v3", "'=x", "'=x"},
  };
  for (const auto& c : cases) {
    const auto record = generic({{"formula_escape_version", c.version}, {"title", c.cell}});
    EXPECT_EQ(record.title, c.title) << c.version << " " << c.cell;
    // The raw fields hold the unescaped text as well, so a mapping that reads them gets the same
    // value as the title.
    EXPECT_EQ(record.raw_fields.at("title"), c.title);
  }
}

TEST(ImportGenericMapper, CustomFieldsJson) {
  struct Case {
    std::string cell;
    ImportFieldMap fields;
  };
  // The cell is taken whole or not at all: one number or null among the values, or text after the
  // closing brace, gives no fields. In a good object the last of a repeated key wins ("a" ends as
  // "2") and empty values are dropped. The deeply nested brackets must give an empty result too,
  // not a failure.
  const std::vector<Case> cases = {
      {R"({"a":"1","b":"","a":"2"} )", {{"a", "2"}}},
      {R"({"a":"1"} x)", {}},
      {R"(["a"])", {}},
      {R"({"a":1})", {}},
      {R"({"a":"1","n":null})", {}},
      {"", {}},
      {"not json", {}},
      {std::string(200, '[') + std::string(200, ']'), {}},
      // The record's own keys, the login's among them; the provenance keys
      // are the new import's to write.
      {R"({"title":"t","notes":"n","url":"","host":"h","panel_url":"p","account_email":"e",)"
       R"("username":"u","api_secret":"s","import_source":"x","import_source_id":"y",)"
       R"("import_file_hash":"z","pin":"1","extra_col":"json"})",
       {{"title", "t"},
        {"notes", "n"},
        {"host", "h"},
        {"panel_url", "p"},
        {"account_email", "e"},
        {"username", "u"},
        {"api_secret", "s"},
        {"pin", "1"},
        {"extra_col", "json"}}},
  };
  for (const auto& c : cases) {
    // "extra_col" comes both as a column and, in the last case, inside the JSON. The differing
    // values show that the two are kept apart: "json" in vault_fields, "column" in
    // remaining_fields.
    const auto record = generic({{"custom_fields_json", c.cell}, {"extra_col", "column"}});
    EXPECT_EQ(record.vault_fields, c.fields) << c.cell;
    // Read as fields, never kept whole: not even a mapping finds the cell.
    EXPECT_EQ(record.remaining_fields, (ImportFieldMap{{"extra_col", "column"}})) << c.cell;
    EXPECT_EQ(record.raw_fields.count("custom_fields_json"), 0u) << c.cell;
  }
}

TEST(BitwardenJson, TopLevels) {
  struct Case {
    std::string text;
    std::string error;  // empty: no records, no error
  };
  // Two errors are told apart: text that is not one complete JSON value, and good JSON without an
  // array under exactly "items". The trailing "x" makes the text invalid even though the items
  // list before it is fine, so reading must go on to the end.
  const std::vector<Case> cases = {
      {R"( {"items": []} )", ""},
      {"{}", "import_bitwarden_items_missing"},
      {"[]", "import_bitwarden_items_missing"},
      {R"({"items": {}})", "import_bitwarden_items_missing"},
      {R"({"Items": []})", "import_bitwarden_items_missing"},
      {R"({"items": []} x)", "import_json_invalid"},
      {"", "import_json_invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = read_bitwarden_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_TRUE(parsed->records.empty());
      // The fields an export's items fill are listed; an empty one has none.
      EXPECT_TRUE(parsed->source_fields.empty());
      EXPECT_TRUE(parsed->unknown_fields.empty());
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(BitwardenJson, ItemTypes) {
  struct Case {
    std::string type;
    std::string source_type;
  };
  // An empty source type: a kind the reader does not know, listed as not imported.
  const std::vector<Case> cases = {{"1", "login"},     {"2", "secure_note"}, {"3", "bank_card"},
                                   {"4", "identity"},  {"5", "ssh_key"},     {"6", ""},
                                   {"\"2\"", "login"}, {"2.0", "login"},     {"-2", "login"},
                                   {"null", "login"}};
  for (const auto& c : cases) {
    // The known first item puts the tested one second, so a reported row of 2 proves that the
    // issue names the right item, counted from 1.
    auto parsed = read_bitwarden_json(R"({"items":[{"type":1},{"type":)" + c.type + "}]}");
    ASSERT_TRUE(parsed) << c.type;
    EXPECT_EQ(parsed->records.at(1).source_type, c.source_type) << c.type;
    const bool listed =
        parsed->issues.size() == 1 && parsed->issues[0].row == 2 && parsed->issues[0].blocking;
    // Only a plain integer outside the known kinds, here 6, is listed. A quoted number, 2.0, -2
    // and null are read as a login without an issue. The unknown item still has a record, with an
    // empty source type, so positions in the list hold.
    EXPECT_EQ(listed, c.source_type.empty()) << c.type;
  }
}

// What has no place in a record is listed on its item's row, never dropped
// unseen: earlier passwords (the item is still imported).
TEST(BitwardenJson, PasswordHistoryIsListedAsNotImported) {
  // The first item's empty history must give no issue, which is why exactly one is expected, for
  // row 2.
  auto parsed = read_bitwarden_json(
      R"({"items":[{"type":1,"name":"A","passwordHistory":[]},)"
      R"({"type":1,"name":"B","passwordHistory":[{"password":"old-1"},{"password":"old-2"}]}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->issues.size(), 1u);
  EXPECT_EQ(parsed->issues[0].row, 2u);
  EXPECT_EQ(parsed->issues[0].code, "password_history_not_imported");
  // The message carries the number of earlier passwords, not the passwords themselves.
  EXPECT_EQ(parsed->issues[0].message, "密码历史（2 条）未导入");
  EXPECT_FALSE(parsed->issues[0].blocking);
}

TEST(BitwardenJson, MembersOfTheWrongTypeAreEmpty) {
  // The bare 7 is not an object, yet it yields an empty login record instead of failing the file.
  // In the second item the number as name, the text "true" as favourite and the empty address list
  // each read as unset, while the good members beside them are kept.
  auto parsed = read_bitwarden_json(
      R"({"items":[7,{"name":5,"notes":"n","favorite":"true","login":{"uris":[],"username":"u"},)"
      R"("fields":[{"value":"a"},{"value":"b"},{"name":"k","value":3},{"name":"e","value":""}]}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(parsed->records[0].source_type, "login");
  EXPECT_EQ(parsed->records[0].source_label, "Bitwarden JSON");
  const auto& r = parsed->records[1];
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.notes, "n");
  EXPECT_FALSE(r.favorite);
  EXPECT_EQ(r.username, "u");
  EXPECT_EQ(r.url, "");
  // Two fields of one name both stay.
  EXPECT_EQ(r.remaining_fields,
            (ImportFieldMap{{"custom", "a"}, {"custom 2", "b"}, {"e", ""}, {"k", ""}}));
  // Raw fields leave out empty values, so "e" and "k" appear only in the remaining fields above.
  // Members of the login object are named by their path, as in "login.username".
  EXPECT_EQ(r.raw_fields,
            (ImportFieldMap{
                {"custom", "a"}, {"custom 2", "b"}, {"login.username", "u"}, {"notes", "n"}}));
}

TEST(BitwardenJson, Limits) {
  std::string items = R"({"items":[)";
  // The shortest possible item keeps the text small; a bare number still counts as one record.
  for (int i = 0; i < 100'000; ++i) items += i ? ",0" : "0";
  auto full = read_bitwarden_json(items + "]}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->records.size(), 100'000u);
  // One item past the limit fails the whole import; the list is not cut to the first 100,000.
  auto over = read_bitwarden_json(items + ",0]}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "import_record_limit");

  // 1,048,576 is 1024 times 1024. A value of exactly that length passes, and the extra "v" further
  // down tips it over.
  const std::string value(1'048'576, 'v');
  auto at_limit =
      read_bitwarden_json(R"({"items":[{"fields":[{"name":"k","value":")" + value + "\"}]}]}");
  ASSERT_TRUE(at_limit);
  auto too_large =
      read_bitwarden_json(R"({"items":[{"fields":[{"name":"k","value":")" + value + "v\"}]}]}");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "import_field_too_large");
}

TEST(ImportCsvSource, TitleFallbackAndUnknownColumns) {
  // The title falls back to the url and then to the user name, and a cell of spaces counts as
  // empty: the second row skips its blank url and takes "u2". With nothing to fall back on, the
  // third row is still returned, with an empty title and no error.
  auto parsed = parse_import_source(ImportSourceFormat::chrome_csv,
                                    "name,url,username,password,note\n"
                                    ",https://a.example,u1,p,\n"
                                    ",  ,u2,p,\n"
                                    " , ,,p,\n");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->records.size(), 3u);
  EXPECT_EQ(parsed->records[0].title, "https://a.example");
  EXPECT_EQ(parsed->records[1].title, "u2");
  EXPECT_EQ(parsed->records[2].title, "");
  EXPECT_EQ(parsed->unknown_fields, std::vector<std::string>{"note"});
  EXPECT_EQ(parsed->records[0].source_label, "Chrome CSV");

  auto edge = parse_import_source(ImportSourceFormat::edge_csv, "name,url\nA,b\n");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->records.at(0).source_label, "Microsoft Edge CSV");

  // A header line without rows parses, so the known columns can be checked on their own.
  auto known = parse_import_source(ImportSourceFormat::keepass_csv, "title,url,group,tags\n");
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->unknown_fields.empty());

  // Headers that differ only in case are duplicates, and the error names the later one as it was
  // written.
  auto failed = parse_import_source(ImportSourceFormat::lastpass_csv, "a,A\n1,2\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "import_csv_duplicate_header:A");
}

}  // namespace
}  // namespace quillmar

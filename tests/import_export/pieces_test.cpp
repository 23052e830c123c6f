// The readers over text in pieces (as the preview reads CSV files) agree with
// the whole-text readers wherever the pieces are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/csv_support.h"
#include "import_export/text_decoding.h"

namespace quillmar {
namespace {

// Gathers what a caller can see of one read, so the defaulted equality makes a single EXPECT_EQ
// compare error, headers, rows and issue rows at once.
struct CsvOutcome {
  std::string error;
  std::vector<std::string> headers;
  std::vector<ImportFieldMap> rows;
  std::vector<std::size_t> issue_rows;
  bool operator==(const CsvOutcome&) const = default;
};

// Feeds the text in cuts.size() + 1 pieces; no cuts means one feed of the whole text. The cuts
// must be in ascending order and no greater than the text's length, since each piece runs from the
// previous cut to the next.
CsvOutcome read_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  CsvOutcome out;
  std::vector<ImportIssue> issues;
  ImportCsvReader reader(out.headers, issues,
                         [&](const ImportFieldMap& row) { out.rows.push_back(row); });
  std::size_t at = 0;
  Status s;
  for (std::size_t cut : cuts) {
    if (s) s = reader.feed(text.substr(at, cut - at), false);
    at = cut;
  }
  // The last feed carries the end flag even when nothing is left, so a cut at the very end still
  // tells the reader that the text is over.
  if (s) s = reader.feed(text.substr(at), true);
  if (!s) out.error = s.error();
  for (const auto& issue : issues) out.issue_rows.push_back(issue.row);
  // Rows handed to the callback before a failure are dropped, so failing reads are compared by
  // error, headers and issue rows only.
  if (!out.error.empty()) out.rows.clear();
  return out;
}

TEST(ImportPieces, CsvReaderAgreesWhereverTheTextIsCut) {
  const std::vector<std::string> texts = {
      "x,y\r\na,b,c\r\n\r\n\n\"multi\nline\",2\rlone\n1,2,3,4\n",
      "name,note\n\"a \"\"q\"\" b\",\"x,y\"\r\n\"closed\"after,in\"side\n\"unclosed",
      "Title,title\n1\n",
      "a\n\"\"\"\"\n\"\"\n",
      "h\r\n\r\nv\r",
  };
  for (const auto& text : texts) {
    const CsvOutcome whole = read_in_pieces(text, {});
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(read_in_pieces(text, {cut}), whole) << text << " cut at " << cut;
    }
    std::vector<std::size_t> every;
    // The cuts 1 to size - 1 split a text of n bytes into n pieces of one byte, with the end flag
    // on the last byte.
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_in_pieces(text, every), whole) << text << " byte by byte";
  }
}

TEST(ImportPieces, CsvReaderLimitsHoldAcrossPieces) {
  std::string text = "x\n";
  for (int i = 0; i < 100'001; ++i) text += "v\n";
  std::vector<std::size_t> cuts;
  // The header and each record take two bytes, so these cuts fall between records. The last one,
  // 196608, is still inside the text after it is shortened from 200004 to 200002 bytes below,
  // which lets both reads share the list.
  for (std::size_t at = 4096; at < text.size(); at += 4096) cuts.push_back(at);
  EXPECT_EQ(read_in_pieces(text, cuts).error, "import_record_limit");
  text.resize(text.size() - 2);
  EXPECT_EQ(read_in_pieces(text, cuts).rows.size(), 100'000u);
}

TEST(ImportPieces, DecoderAgreesWhereverTheBytesAreCut) {
  // Inputs holding zero bytes need an explicit length, because construction from a plain literal
  // stops at the first zero. The literals are split where a letter such as a or b would otherwise
  // be taken as part of the hex escape before it.
  const std::vector<std::string> inputs = {
      "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91 text",
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "ab\xC3\xA9",
      std::string("\xFF\xFE"
                  "a\0\x3D\xD8\x11\xDD"
                  "b\0",
                  10),
      std::string("\xFE\xFF\0a\xD8\x3D\xDD\x11", 8),
      std::string("\xEF\xBB\xBF\xFF\xFE"
                  "a\0",
                  7),
      std::string("\xFF\xFE"
                  "a\0b",
                  5),
      std::string("\xFF\xFE\x3D\xD8"
                  "a\0",
                  6),
      "ok\xF0\x9F\x94",
      "\x80",
      "\xEF\xBB",
  };
  for (const auto& bytes : inputs) {
    auto whole = decode_import_bytes(bytes);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      ImportTextDecoder decoder;
      std::string text;
      const bool ok = decoder.feed(std::string_view(bytes).substr(0, cut), false, text) &&
                      decoder.feed(std::string_view(bytes).substr(cut), true, text);
      // The two verdicts must match before the texts are compared: `whole` may be dereferenced
      // below only because `ok` is then known to mean that it holds a value.
      ASSERT_EQ(ok, static_cast<bool>(whole)) << "cut at " << cut;
      if (!ok) continue;
      EXPECT_EQ(text, whole->text) << "cut at " << cut;
      EXPECT_EQ(decoder.label(), whole->label) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace quillmar

// A KeePass XML export through prepare_import_preview: the hand-written
// fixture (an entry with an older copy in its History) previews as two
// records with the current passwords, in UTF-8 and in UTF-16, and the
// reader's refusals come back as the command's answer.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that. Binary mode keeps the bytes as stored.
std::string fixture_text() {
  std::ifstream in(std::filesystem::path(QUILLMAR_TEST_DATA_DIR) / "import/keepass.xml",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// UTF-16 LE with its byte-order mark, from ASCII and the BMP characters the
// fixture holds.
std::string utf16le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    // Plain char may be signed, and then every non-ASCII byte would be negative and pass the ASCII
    // test below.
    const auto b = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      // Every other lead byte is read as the start of three bytes, so the input must be
      // well-formed and hold no four-byte sequences. For example E9 93 B6 gives 0x9000 + 0x4C0 +
      // 0x36 = U+94F6.
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    }
    // The low byte goes first, so U+94F6 is written as F6 94. One unit per character is enough
    // because nothing beyond the BMP is taken.
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

// Sends XML bytes through the preview command of an application that has taken over the base
// fixture's unlocked vault, so both the answer and the pending session can be checked.
class KeePassXmlPreview : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    **app_->vault.session.lock() = std::move(slot_);
  }
  // The application goes first, while the base fixture's directory under its paths is still set
  // up.
  void TearDown() override {
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // Each call overwrites the same file in binary mode, so UTF-16 bytes reach the command
  // unchanged.
  InvokeAnswer preview(const std::string& bytes) {
    const auto path = dir_ / "export.xml";
    std::ofstream(path, std::ios::binary) << bytes;
    nlohmann::json args = {{"source", "keepass_xml"}, {"filePath", path.string()}};
    return invoke_on(*app_, "prepare_import_preview", args.dump());
  }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(KeePassXmlPreview, TheFixtureGivesTwoRecordsWithTheCurrentPasswords) {
  const std::string text = fixture_text();
  ASSERT_FALSE(text.empty());
  // Both rounds must give the same result apart from the encoding name. The second preview
  // replaces the first one's session, so the session checks below read what the current round
  // produced.
  for (const auto& [bytes, encoding] :
       {std::pair{text, "UTF-8"}, std::pair{utf16le(text), "UTF-16 LE"}}) {
    auto answer = preview(bytes);
    ASSERT_TRUE(answer.resolved) << answer.json;
    // The older copy's secrets never reach the page or the session.
    EXPECT_EQ(answer.json.find("old-mail-pass"), std::string::npos);
    // This is the start of the first record's current password, so the live secret must stay out
    // of the answer too, although the session holds it in full.
    EXPECT_EQ(answer.json.find("n3w-Mail"), std::string::npos);
    const auto result = nlohmann::json::parse(answer.json);
    EXPECT_EQ(result["source"], "keepass_xml");
    EXPECT_EQ(result["source_label"], "KeePass XML");
    EXPECT_EQ(result["detected_encoding"], encoding);
    EXPECT_EQ(result["original_count"], 2);
    EXPECT_EQ(result["importable_count"], 2);
    EXPECT_EQ(result["invalid_count"], 0);
    ASSERT_EQ(result["records"].size(), 2u);
    EXPECT_EQ(result["records"][0]["title"], "Webmail");
    EXPECT_EQ(result["records"][1]["title"], "招商银行 网银");
    EXPECT_EQ(result["issues"].dump(), "[]");
    EXPECT_EQ(result["unknown_fields"].dump(), "[]");
    // The six standard keys, the entries' own strings and their group, which
    // the reader places itself.
    ASSERT_EQ(result["fields"].size(), 9u);
    EXPECT_EQ(result["fields"][0]["source_field"], "Title");
    // Fields 0 to 5 are the standard keys; 6 to 8 are the ones placed by the reader, and a
    // non-empty placed_as tells the page so.
    for (std::size_t i = 6; i < 9; ++i) {
      EXPECT_NE(result["fields"][i]["placed_as"], "") << result["fields"][i].dump();
    }
    EXPECT_EQ(result["fields"][8]["source_field"], "Group");
    EXPECT_EQ(result["fields"][8]["sample_masked"], "银行");

    const auto& session = **app_->import_session.lock();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->records.size(), 2u);
    // The passwords come back with literal angle brackets and ampersands, which XML text outside
    // CDATA can only carry escaped, so this also checks the unescaping.
    EXPECT_EQ(session->records[0].password, "n3w-Mail<Pass>2024");
    // The history copy's own field must not be mixed into the current entry.
    EXPECT_EQ(session->records[0].raw_fields.count("Old note"), 0u);
    EXPECT_EQ(session->records[1].password, "Bank&Pin<7731>");
  }
}

TEST_F(KeePassXmlPreview, RefusalsAndTheEmptyExport) {
  // A document type declaration is enough for a refusal, even though this one declares no
  // entities. The next case is malformed because Root is never closed.
  EXPECT_EQ(preview("<!DOCTYPE KeePassFile><KeePassFile/>"),
            (InvokeAnswer{false, "\"import_xml_dtd_forbidden\""}));
  EXPECT_EQ(preview("<KeePassFile><Root></KeePassFile>"),
            (InvokeAnswer{false, "\"import_xml_invalid\""}));

  // Well-formed XML with a group but no entry is not a refusal: the preview succeeds with a count
  // of 0, and a blocking issue tells the page there is nothing to import. Its row is 0 because it
  // belongs to no entry.
  auto empty = preview("<KeePassFile><Root><Group><Name>G</Name></Group></Root></KeePassFile>");
  ASSERT_TRUE(empty.resolved) << empty.json;
  // The ordered parser keeps the answer's key order for the dump below; the plain one would sort
  // the keys by name.
  const auto result = nlohmann::ordered_json::parse(empty.json);
  EXPECT_EQ(result["original_count"], 0);
  EXPECT_EQ(
      result["issues"].dump(),
      R"([{"row":0,"code":"no_entries","message":"XML 中没有可导入的条目","blocking":true}])");
}

}  // namespace
}  // namespace quillmar::testing

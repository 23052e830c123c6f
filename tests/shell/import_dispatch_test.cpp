// The import preview commands through the dispatcher, on an open vault: the
// source argument, the file checks, the encodings, the answer and the session
// the preview leaves behind.
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import_export/preview.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// What the drop hook saw of the sessions let go, after their wipe.
struct DroppedSession {
  std::string session_id;
  // Values are copied out as the hook finds them, so an empty string here means the wipe reached
  // that value.
  std::vector<std::string> secrets;
};
// The hook is a plain function pointer with no context argument, so what it saw has to live in a
// global. SetUp empties it, and a test that loops empties it again to count the drops of one
// round.
std::vector<DroppedSession> g_dropped;

// Collects the username, password, notes and totp of each record plus the values of both field
// maps. The session is only borrowed for the call, so everything is copied before it goes away.
void record_drop(const ImportSession& session) {
  DroppedSession seen{session.session_id, {}};
  for (const auto& r : session.records) {
    for (const std::string* s : {&r.username, &r.password, &r.notes, &r.totp}) {
      seen.secrets.push_back(*s);
    }
    // Only the values are taken: the keys are column names, which the tests do not expect to be
    // blanked.
    for (const auto& [k, v] : r.raw_fields) seen.secrets.push_back(v);
    for (const auto& [k, v] : r.remaining_fields) seen.secrets.push_back(v);
  }
  g_dropped.push_back(std::move(seen));
}

// Runs the commands against a real Application over a fake shell. The unlocked vault that the base
// fixture builds is handed to the application, so tests reach it through app_ and no longer
// through slot_.
class ImportDispatch : public VaultCommandTest {
 protected:
  // The base set-up comes first because it provides dir_ and slot_. The hook is installed last,
  // after the list is emptied, so each test starts with no drops recorded.
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    **app_->vault.session.lock() = std::move(slot_);
    g_dropped.clear();
    test_hooks::set_import_session_dropped(&record_drop);
  }
  // The hook goes before the application does, so a session still pending at the end of a test is
  // not recorded. The application goes before the base fixture whose directory holds its paths.
  void TearDown() override {
    test_hooks::set_import_session_dropped(nullptr);
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // Binary mode keeps newlines, NULs and invalid bytes as given, which the size and encoding
  // checks depend on. The stream is a temporary, so the file is flushed and closed before a
  // command opens it.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The source is given as JSON text, not as a bare name, so a test can also send an object or a
  // number: "edge_csv" needs its own quotes, while 3 is sent as an integer.
  InvokeAnswer preview(const std::string& source_json, const std::string& path) {
    nlohmann::json args = {{"filePath", path}};
    args["source"] = nlohmann::json::parse(source_json);
    return invoke_on(*app_, "prepare_import_preview", args.dump());
  }
  // The parsed answer of a preview that must succeed.
  nlohmann::json preview_ok(const std::string& source, const std::string& bytes) {
    auto answer = preview("\"" + source + "\"", write("in.txt", bytes));
    EXPECT_TRUE(answer.resolved) << answer.json;
    // After an unexpected refusal the answer is a JSON string, and looking up a key in it would
    // throw. An empty object lets the test carry on and report its failed expectations.
    return answer.resolved ? nlohmann::json::parse(answer.json) : nlohmann::json::object();
  }
  // The counterpart of preview_ok. A refusal is answered as a JSON string, so it is parsed to give
  // the plain code without quotes; an unexpected success gives an empty string, which matches no
  // code.
  std::string preview_error(const std::string& source, const std::string& bytes) {
    auto answer = preview("\"" + source + "\"", write("in.txt", bytes));
    EXPECT_FALSE(answer.resolved) << answer.json;
    return answer.resolved ? std::string() : nlohmann::json::parse(answer.json).get<std::string>();
  }
  // An empty optional means that no preview is pending.
  std::optional<ImportSession>& pending() { return **app_->import_session.lock(); }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

// The braces take the rejected name. The text is not a compile-time constant, so each use passes
// it through fmt::runtime. The order of the names is part of the expected message.
const std::string kUnknownVariant =
    "unknown variant `{}`, expected one of `chrome_csv`, `edge_csv`, `firefox_csv`, "
    "`safari_csv`, `bitwarden_json`, `bitwarden_csv`, `one_password_csv`, `lastpass_csv`, "
    "`keepass_csv`, `keepass_xml`, `generic_csv`";

TEST_F(ImportDispatch, ReadsTheSourceAsTheEnum) {
  const std::string path = write("a.csv", "name\nx\n");
  struct Case {
    std::string source;
    std::string detail;  // empty: accepted
  };
  // A source may be a bare name or an object with that name as its one key and null as its value.
  // Names are matched by case, and a value of 1 in place of null is refused as not being a unit.
  const std::vector<Case> cases = {
      {R"("edge_csv")", ""},
      {R"({"firefox_csv":null})", ""},
      {R"("Chrome_CSV")", fmt::format(fmt::runtime(kUnknownVariant), "Chrome_CSV")},
      {R"("chrome")", fmt::format(fmt::runtime(kUnknownVariant), "chrome")},
      {R"({"chrome_csv":1})", "invalid type: integer `1`, expected unit"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto answer = preview(c.source, path);
    if (c.detail.empty()) {
      EXPECT_TRUE(answer.resolved) << c.source << answer.json;
      continue;
    }
    // The whole answer is compared, so the message must arrive as one JSON string with the
    // argument and command named ahead of the detail.
    EXPECT_EQ(answer, (InvokeAnswer{false, nlohmann::json("invalid args `source` for command "
                                                          "`prepare_import_preview`: " +
                                                          c.detail)
                                               .dump()}))
        << c.source;
  }
  auto missing = invoke_on(*app_, "prepare_import_preview", R"({"source":"chrome_csv"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("missing required key filePath"), std::string::npos);
}

TEST_F(ImportDispatch, FileChecks) {
  // Exactly 64 MiB, in lines the reader accepts.
  std::string full_file = "name\n";
  while (full_file.size() + 1024 <= kImportMaxFileBytes) full_file += std::string(1023, 'x') + "\n";
  // Tops the file up to the limit. The header takes 5 bytes and the loop adds 65,535 lines of
  // 1,024 bytes, giving 67,107,845; the last 1,019 bytes form one more row without a newline. That
  // makes the 65,536 rows expected below.
  full_file += std::string(kImportMaxFileBytes - full_file.size(), 'x');
  EXPECT_EQ(preview_error("chrome_csv", ""), "import_empty_file");
  // A directory gets the same answer as an empty file, while a path that does not exist is
  // reported as unavailable.
  EXPECT_EQ(preview("\"chrome_csv\"", dir_.string()),
            (InvokeAnswer{false, "\"import_empty_file\""}));
  EXPECT_EQ(preview("\"chrome_csv\"", (dir_ / "absent.csv").string()),
            (InvokeAnswer{false, "\"import_file_unavailable\""}));
  // The path holds a NUL followed by "x". Cut at the NUL it would name the directory and answer
  // import_empty_file, so this code shows that the path is not shortened.
  EXPECT_EQ(preview("\"chrome_csv\"", dir_.string() + std::string("\0x", 2)),
            (InvokeAnswer{false, "\"import_file_unavailable\""}));
  auto full = preview_ok("chrome_csv", full_file);
  EXPECT_EQ(full["file_size_bytes"], kImportMaxFileBytes);
  EXPECT_EQ(full["original_count"], 65'536);
  // The limit is inclusive: the same content with one more byte is refused.
  EXPECT_EQ(preview_error("chrome_csv", full_file + "x"), "import_file_too_large");
  // Parser errors come back unchanged.
  EXPECT_EQ(preview_error("chrome_csv", " \n "), "import_empty_file");
  EXPECT_EQ(preview_error("bitwarden_json", "{}"), "import_bitwarden_items_missing");
}

TEST_F(ImportDispatch, Encodings) {
  struct Case {
    std::string bytes;
    std::string encoding;  // empty: refused
    std::string title;
  };
  // Lengths are spelled out because a literal with NULs would otherwise end at the first one. The
  // 14-byte cases are a 2-byte mark, 10 bytes for "name" and its newline, and one 2-byte
  // character. The refused ones are a UTF-16 text with half a unit left over, a high surrogate
  // with no partner, and a UTF-8 continuation byte on its own. Two UTF-8 marks in a row are both
  // removed, or the "name" column would not be found.
  const std::vector<Case> cases = {
      {"name\nA\n", "UTF-8", "A"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFname\nA\n", "UTF-8 BOM", "A"},
      {std::string("\xFF\xFEn\0a\0m\0e\0\n\0\xE9\0", 14), "UTF-16 LE", "\xC3\xA9"},
      {std::string("\xFE\xFF\0n\0a\0m\0e\0\n\0\xE9", 14), "UTF-16 BE", "\xC3\xA9"},
      // Without a mark, UTF-16 text is UTF-8 with NULs between the letters
      // (so no column is "name").
      {std::string("n\0a\0m\0e\0\n\0B\0", 12), "UTF-8", "（缺少标题）"},
      {std::string("\xFF\xFEn\0a\0m\0e\0\n\0B", 13), "", ""},
      {std::string("\xFF\xFEn\0a\0m\0e\0\n\0\x3D\xD8", 14), "", ""},
      {"\x80", "", ""},
  };
  for (const auto& c : cases) {
    if (c.encoding.empty()) {
      EXPECT_EQ(preview_error("chrome_csv", c.bytes), "import_encoding_unsupported");
      continue;
    }
    auto answer = preview_ok("chrome_csv", c.bytes);
    EXPECT_EQ(answer["detected_encoding"], c.encoding);
    EXPECT_EQ(answer["records"][0]["title"], c.title) << c.encoding;
  }
}

TEST_F(ImportDispatch, AnswersCountsSamplesFieldsAndIssues) {
  // Seven columns, two of which, "username" and "user", point to the same target. "Group" is
  // written with a capital and is expected back in lower case.
  std::string csv = "name,url,username,password,passphrase,user,Group\n";
  // With 250 rows the counts must cover the whole file although the answer carries just 100 sample
  // records.
  for (int i = 1; i <= 250; ++i) {
    const std::string n = std::to_string(i);
    // Row 3's blank name falls back to its blank URL's username, blank too.
    csv += i == 3 ? "   ,  ,   ,pw-3,phrase,,g\n"
                  : "Site " + n + ",https://s" + n + ".example/x,user" + n + "@example.com,pw-" +
                        n + ",phrase,,g\n";
  }
  const std::string file = write("many.csv", csv);
  auto answer = preview("\"lastpass_csv\"", file);
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(answer.json.find('\n'), std::string::npos);
  // Looks for the start of the first row's password, which also covers rows 10 to 19 and 100 to
  // 199.
  EXPECT_EQ(answer.json.find("pw-1"), std::string::npos);
  // Keys in the answer's order.
  auto preview = nlohmann::ordered_json::parse(answer.json);

  std::vector<std::string> keys;
  for (auto it = preview.begin(); it != preview.end(); ++it) keys.push_back(it.key());
  // Comparing the full list fixes both the set of keys and their order, so adding a key to the
  // answer means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "source", "source_label",
                                            "detected_encoding", "file_size_bytes", "file_hash",
                                            "original_count", "importable_count", "invalid_count",
                                            "records", "fields", "issues", "unknown_fields"}));
  EXPECT_EQ(preview["source"], "lastpass_csv");
  EXPECT_EQ(preview["source_label"], "LastPass CSV");
  EXPECT_EQ(preview["file_size_bytes"], csv.size());
  // The page gets the first 12 characters of the hash; the session keeps all 64, as checked at the
  // end.
  EXPECT_EQ(preview["file_hash"].get<std::string>().size(), 12u);
  EXPECT_EQ(preview["original_count"], 250);
  EXPECT_EQ(preview["invalid_count"], 1);
  EXPECT_EQ(preview["importable_count"], 249);
  ASSERT_EQ(preview["records"].size(), 100u);
  // Sample indexes count from 0, while issue rows and source ids count from 1: the blank row is
  // records[2] here, row 3 in the issue and "row:3" in the session.
  EXPECT_EQ(preview["records"][99]["index"], 99);
  EXPECT_EQ(preview["records"][0].dump(),
            R"({"index":0,"title":"Site 1","source_type":"","username_masked":"user1@example.com",)"
            R"("url_display":"s1.example","target_template_type":"website",)"
            R"("target_template_name":"","valid":true})");
  EXPECT_EQ(preview["records"][2]["title"], "（缺少标题）");
  EXPECT_EQ(preview["records"][2]["valid"], false);
  EXPECT_EQ(preview["issues"].dump(),
            R"([{"row":3,"code":"missing_title","message":"记录缺少标题","blocking":true}])");
  // "user" fills the username: only "passphrase" becomes a custom field unmapped.
  EXPECT_EQ(preview["unknown_fields"].dump(), R"(["passphrase"])");

  const auto& fields = preview["fields"];
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].dump(),
            R"({"source_field":"name","sample_masked":"Site 1","suggested_target":"title",)"
            R"("sensitive":false,"placed_as":""})");
  // A user name is no secret: readable, as in the record samples.
  EXPECT_EQ(fields[2].dump(), R"({"source_field":"username","sample_masked":"user1@example.com",)"
                              R"("suggested_target":"username","sensitive":false,"placed_as":""})");
  // A sensitive sample keeps its first and last character and hides the rest one for one: "pw-1"
  // becomes "p••1", and "phrase" below becomes "p••••e".
  EXPECT_EQ(fields[3].dump(), R"({"source_field":"password","sample_masked":"p••1",)"
                              R"("suggested_target":"password","sensitive":true,"placed_as":""})");
  EXPECT_EQ(fields[4].dump(),
            R"({"source_field":"passphrase","sample_masked":"p••••e",)"
            R"("suggested_target":"custom_field","sensitive":true,"placed_as":""})");
  // "user" suggests the username; its cells are all empty.
  EXPECT_EQ(fields[5].dump(), R"({"source_field":"user","sample_masked":"",)"
                              R"("suggested_target":"username","sensitive":false,"placed_as":""})");
  EXPECT_EQ(fields[6].dump(), R"({"source_field":"group","sample_masked":"g",)"
                              R"("suggested_target":"folder","sensitive":false,"placed_as":""})");

  auto& session = pending();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, preview["session_id"]);
  EXPECT_EQ(session->session_id.size(), 36u);
  EXPECT_EQ(session->file_hash.size(), 64u);
  EXPECT_EQ(session->file_hash.substr(0, 12), preview["file_hash"]);
  // The session holds all 250 rows, including the invalid one, not just the 100 samples that were
  // answered.
  EXPECT_EQ(session->records.size(), 250u);
  EXPECT_EQ(session->records[2].source_id, "row:3");
  EXPECT_EQ(session->source, ImportSourceFormat::lastpass_csv);
}

TEST_F(ImportDispatch, ASessionIsReplacedAndWiped) {
  auto first = preview_ok("chrome_csv", "name,username,password\nA,first-user,first-secret\n");
  EXPECT_TRUE(g_dropped.empty());
  auto second = preview_ok("chrome_csv", "name,username,password\nB,second-user,second-secret\n");
  // The first preview let nothing go; the second lets go of exactly the first one's session, after
  // its values were blanked.
  ASSERT_EQ(g_dropped.size(), 1u);
  EXPECT_EQ(g_dropped[0].session_id, first["session_id"]);
  for (const auto& secret : g_dropped[0].secrets) EXPECT_EQ(secret, "");
  EXPECT_EQ(pending()->session_id, second["session_id"]);
  EXPECT_NE(first["session_id"], second["session_id"]);
}

// A failed preview ends the previous file's session too: nothing of it is
// left to plan or import under the error.
TEST_F(ImportDispatch, AFailedPreviewEndsThePreviousSession) {
  // The failures come from different steps: decoding the bytes, finding no content, and reading
  // the CSV header. The duplicate header error carries the column name after the colon.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"\x80", "import_encoding_unsupported"},
      {"   \n", "import_empty_file"},
      {"a,a\n1,2\n", "import_csv_duplicate_header:a"},
  };
  for (const auto& [bytes, error] : failures) {
    SCOPED_TRACE(error);
    // Each round counts its own drops. Its first preview adds none, because the failure in the
    // round before left no session to replace.
    g_dropped.clear();
    auto first = preview_ok("chrome_csv", "name,username,password\nA,user,secret\n");
    EXPECT_EQ(preview_error("chrome_csv", bytes), error);
    ASSERT_EQ(g_dropped.size(), 1u);
    EXPECT_EQ(g_dropped[0].session_id, first["session_id"]);
    for (const auto& secret : g_dropped[0].secrets) EXPECT_EQ(secret, "");
    EXPECT_FALSE(pending().has_value());
    // The old id is sent on purpose: with no session pending it is answered as expired.
    nlohmann::json request = {{"session_id", first["session_id"]}};
    auto dry = invoke_on(*app_, "dry_run_import", nlohmann::json{{"request", request}}.dump());
    EXPECT_FALSE(dry.resolved);
    EXPECT_EQ(nlohmann::json::parse(dry.json), "import_session_expired");
  }
}

TEST_F(ImportDispatch, ClearWorksLockedAndTwice) {
  preview_ok("chrome_csv", "name,password\nA,secret\n");
  (**app_->vault.session.lock())->ui_locked = true;
  // A locked interface and a closed vault each refuse a preview with their own message, yet
  // neither state stops the clear below.
  EXPECT_EQ(preview_error("chrome_csv", "name\nA\n"), "应用界面已锁定");
  **app_->vault.session.lock() = std::nullopt;
  EXPECT_EQ(preview_error("chrome_csv", "name\nA\n"), "保险箱未解锁");
  EXPECT_EQ(invoke_on(*app_, "clear_import_preview"), (InvokeAnswer{true, "null"}));
  // One drop in total over the two refusals and the clear, so the session is not let go twice.
  EXPECT_EQ(g_dropped.size(), 1u);
  EXPECT_FALSE(pending());
  // Clearing with nothing pending is a success with the same null answer.
  EXPECT_EQ(invoke_on(*app_, "clear_import_preview"), (InvokeAnswer{true, "null"}));
}

}  // namespace
}  // namespace quillmar::testing

// The plaintext CSV export: formula escaping, the file layout, the read-back
// check, the staging name, the refusals, and the file steps failed one by one
// through the FileOps seam.
#include "import_export/plaintext_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "file_support.h"
#include "import_export/csv_support.h"
#include "import_export/source_parser.h"

namespace quillmar {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Real file steps, except that a named step fails with EIO on its n-th call
// (from 1), and hooks that see the paths.
class ExportFaultOps final : public FileOps {
 public:
  // Maps a step's method name to the one call that fails; the calls before and after it run for
  // real. An entry that is never reached has no effect.
  std::map<std::string, int> fail_call;
  // Runs after a read that succeeded; may change the bytes.
  std::function<void(std::string&)> after_read;
  // Runs before each no-replace rename.
  std::function<void(const fs::path& to)> before_rename;
  // The answer of the n-th exists call (from 1), in place of the real one.
  std::map<int, bool> exists_answer;
  // Paths are recorded before the step runs, so a create that was scripted to fail is listed too.
  std::vector<fs::path> created;

  int create_directories(const fs::path& dir) override {
    return step("create_directories", [&] { return FileOps::create_directories(dir); });
  }
  int create_exclusive(const fs::path& path, int& fd) override {
    created.push_back(path);
    return step("create_exclusive", [&] { return FileOps::create_exclusive(path, fd); });
  }
  int set_descriptor_mode(int fd, mode_t mode) override {
    return step("set_descriptor_mode", [&] { return FileOps::set_descriptor_mode(fd, mode); });
  }
  int write_some(int fd, const char* data, std::size_t size, std::size_t& written) override {
    return step("write_some", [&] { return FileOps::write_some(fd, data, size, written); });
  }
  int full_fsync(int fd) override {
    return step("full_fsync", [&] { return FileOps::full_fsync(fd); });
  }
  // The real close comes first and the script can only replace its answer. Otherwise a scripted
  // failure would leave the descriptor open for the rest of the test process.
  int close(int fd) override {
    const int real = FileOps::close(fd);
    return step("close", [&] { return real; });
  }
  // The hook sits inside the step, so a scripted read fault skips both the real read and the hook,
  // and leaves `out` untouched.
  int read_file(const fs::path& path, std::string& out) override {
    return step("read_file", [&] {
      const int e = FileOps::read_file(path, out);
      if (e == 0 && after_read) after_read(out);
      return e;
    });
  }
  // The hook sits outside the step, so it runs even when this rename is scripted to fail.
  int rename_no_replace(const fs::path& from, const fs::path& to) override {
    if (before_rename) before_rename(to);
    return step("rename_no_replace", [&] { return FileOps::rename_no_replace(from, to); });
  }
  // Returns a bool and so cannot report EIO; it has its own counter and a scripted answer in place
  // of step(). The count covers calls for any path, so a scripted number depends on the order in
  // which the export asks.
  bool exists(const fs::path& path) override {
    const int call = ++exists_calls_;
    if (auto answer = exists_answer.find(call); answer != exists_answer.end()) {
      return answer->second;
    }
    return FileOps::exists(path);
  }

 private:
  // Counts the call under its name, then either returns EIO without running the action or returns
  // what the action returns. With fail_call["write_some"] = 1 the first write reports EIO and puts
  // no byte in the file, while a second would be a real write.
  template <class F>
  int step(const std::string& name, F run) {
    const int call = ++calls_[name];
    if (auto scripted = fail_call.find(name);
        scripted != fail_call.end() && scripted->second == call) {
      return EIO;
    }
    return run();
  }
  // The counts last as long as the object, so a test that scripts call numbers needs a new
  // ExportFaultOps for each run.
  std::map<std::string, int> calls_;
  int exists_calls_ = 0;
};

Record plaintext_export_record(std::string title, RecordFields fields,
                               std::vector<std::string> tags = {}) {
  Record record;
  // The id is built from the title before the next line moves the title away; in the other order
  // the id could come out as just "id-".
  record.id = "id-" + title;
  record.title = std::move(title);
  record.fields = std::move(fields);
  record.tags = std::move(tags);
  return record;
}

// Serves any type with string members `id` and `name`; here Category, Template and Project. The
// braces in `T item{}` give the other members their defaults, so no field is left uninitialised.
template <class T>
T plaintext_export_named(std::string id, std::string name) {
  T item{};
  item.id = std::move(id);
  item.name = std::move(name);
  return item;
}

// Data records of an export as the import reader sees them.
std::vector<ImportFieldMap> plaintext_export_rows(std::string_view csv) {
  std::vector<std::string> headers;
  std::vector<ImportIssue> issues;
  std::vector<ImportFieldMap> rows;
  // A refused text is recorded as a test failure, but the rows read so far are still returned.
  // Callers therefore assert the number of rows before they index into them.
  EXPECT_TRUE(read_import_csv_rows(csv, headers, issues,
                                   [&](const ImportFieldMap& row) { rows.push_back(row); }));
  return rows;
}

// Copies the text out of the SecretString, because the view would dangle once `out` is destroyed
// on return.
std::string plaintext_export_text(const VaultData& data) {
  SecretString out;
  write_plaintext_export_csv(data, out);
  return std::string(out.view());
}

TEST(PlaintextExportFormat, FormulaEscapeExaminesTheFirstCharacterOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // A leading =, +, -, @, tab, carriage return or apostrophe gets one apostrophe in front; a
  // leading space or line feed does not. The apostrophe has to be in that set to keep the escape
  // reversible: "=x" becomes "'=x" and "'=x" becomes "''=x", so taking away one leading apostrophe
  // gives back the right text in both cases.
  const std::vector<Case> cases = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"-5", "'-5"},
      {"+1", "'+1"},
      {"@x", "'@x"},
      {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},
      {"'", "''"},
      {"'=x", "''=x"},
      {"'abc", "''abc"},
      {" =x", " =x"},
      {"a=b", "a=b"},
      {"", ""},
      {"\n=1", "\n=1"},
      {"\xC3\xA9=", "\xC3\xA9="},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_csv_formula(c.text), c.escaped) << c.text;
}

TEST(PlaintextExportFormat, EmptyVaultIsTheHeaderAlone) {
  const std::string csv = plaintext_export_text(VaultData{});
  EXPECT_EQ(csv, kPlaintextExportHeader);
  // The size is pinned apart from the constant, so an edit of the header that also changes its
  // length fails here even though the comparison above would still hold.
  EXPECT_EQ(csv.size(), 108u);
  EXPECT_TRUE(verify_plaintext_export(csv, 0));
}

TEST(PlaintextExportFormat, ColumnsOfOneRecord) {
  VaultData data;
  data.categories.push_back(plaintext_export_named<Category>("cat-1", "工作"));
  data.templates.push_back(plaintext_export_named<Template>("tpl-1", "网站"));
  data.projects.push_back(plaintext_export_named<Project>("prj-1", "Alpha"));
  // The fields are given out of alphabetical order, and the expected JSON lists them as notes,
  // password, pin, url, username. "pin" has no column of its own and shows up only in that JSON.
  Record record = plaintext_export_record("Mail, home",
                                          {{"url", "https://a.example"},
                                           {"username", "=me"},
                                           {"password", "@pw"},
                                           {"notes", "line 1\nline \"2\""},
                                           {"pin", "12"}},
                                          {"a", "b"});
  record.category_id = "cat-1";
  record.template_id = "tpl-1";
  record.project_id = "prj-1";
  data.records.push_back(record);

  const std::string csv = plaintext_export_text(data);
  // The constant already ends with its line break, so the rest is exactly the record. The username
  // and password cells get the apostrophe, while the JSON keeps "=me" and "@pw" as they are,
  // because the cell as a whole starts with a brace. Two layers of quoting meet in the last cell:
  // the quote in the notes is \" in JSON, and CSV then doubles the quote character to give \"".
  EXPECT_EQ(csv.substr(kPlaintextExportHeader.size()),
            "apostrophe_v2,\"Mail, home\",https://a.example,'=me,'@pw,"
            "\"line 1\nline \"\"2\"\"\",\"a,b\",工作,网站,Alpha,"
            "\"{\"\"notes\"\":\"\"line 1\\nline \\\"\"2\\\"\"\"\",\"\"password\"\":\"\"@pw\"\","
            "\"\"pin\"\":\"\"12\"\",\"\"url\"\":\"\"https://a.example\"\",\"\"username\"\":"
            "\"\"=me\"\"}\"\r\n");
  EXPECT_TRUE(verify_plaintext_export(csv, 1));
}

TEST(PlaintextExportFormat, LookupsAndAbsentValues) {
  VaultData data;
  data.categories.push_back(plaintext_export_named<Category>("cat-1", "工作"));
  // An empty "url" decides even with a host; an unknown category is empty.
  Record record =
      plaintext_export_record("t", {{"url", ""}, {"host", "h"}, {"account_email", "e"}});
  record.category_id = "missing";
  data.records.push_back(record);
  // None of the standard keys: empty cells, "{}" for the fields.
  data.records.push_back(plaintext_export_record("u", {}));
  // Only the fallbacks of each column.
  data.records.push_back(plaintext_export_record(
      "v", {{"panel_url", "p"}, {"login_password", "lp"}, {"api_secret", "s"}}));

  const auto rows = plaintext_export_rows(plaintext_export_text(data));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("url"), "");
  // With no "username" key the cell is filled from "account_email".
  EXPECT_EQ(rows[0].at("username"), "e");
  EXPECT_EQ(rows[0].at("category"), "");
  EXPECT_EQ(rows[1].at("url"), "");
  EXPECT_EQ(rows[1].at("password"), "");
  EXPECT_EQ(rows[1].at("custom_fields_json"), "{}");
  EXPECT_EQ(rows[2].at("url"), "p");
  // The third record holds both "login_password" and "api_secret"; the first of them wins, so the
  // cell reads "lp" and not "s".
  EXPECT_EQ(rows[2].at("password"), "lp");
  for (const auto& row : rows) EXPECT_EQ(row.at("formula_escape_version"), "apostrophe_v2");
}

TEST(PlaintextExportFormat, VerifyCountsRecordsAndRefusesWhatTheReaderRefuses) {
  const std::string header(kPlaintextExportHeader);
  // Three line breaks follow the header but only two records, since one break lies inside quotes.
  // A check that counted lines would accept 3 and refuse 2, the reverse of the first two cases.
  // Both records are shorter than the header, which is allowed.
  const std::string two_lines = header + "apostrophe_v2,\"a\nb\"\r\napostrophe_v2,c\r\n";
  struct Case {
    std::string bytes;
    std::size_t expected;
    bool ok;
  };
  // The empty text and the repeated column expect 0 records, and the row with the bad bytes
  // expects 1, so the count alone gives no ground for refusal there: those cases fail because the
  // reader rejects the text.
  const std::vector<Case> cases = {
      {two_lines, 2, true}, {two_lines, 3, false},
      {header, 1, false},   {header + "apostrophe_v2,\xFF\r\n", 1, false},
      {"", 0, false},       {"a,A\r\n", 0, false},  // a repeated column
  };
  for (const auto& c : cases) {
    const auto verified = verify_plaintext_export(c.bytes, c.expected);
    EXPECT_EQ(bool(verified), c.ok) << c.bytes;
    if (!verified) {
      EXPECT_EQ(verified.error(), "plaintext_export_verify_failed");
    }
  }
}

TEST(PlaintextExportFormat, ValuesComeBackThroughTheGenericImporter) {
  // The list mixes values that the export must escape with values that merely look escaped, such
  // as "'=x" and "''". The latter would lose an apostrophe on the way back if the export did not
  // add one of its own.
  const std::vector<std::string> values = {"=SUM(A1)", "'=x", "'",     "-5", " =x", "\t=1",
                                           "\r=1",     "+1",  "@home", "''", "'a",  "plain"};
  VaultData data;
  for (const auto& value : values) {
    // Each value goes into four columns and into "question", which has no column and has to return
    // through the JSON cell. The title starts with a plain word, so it is never escaped itself.
    data.records.push_back(plaintext_export_record("title " + value,
                                                   {{"url", value},
                                                    {"username", value},
                                                    {"password", value},
                                                    {"notes", value},
                                                    {"question", value}},
                                                   {value + "x"}));
  }
  const std::string csv = plaintext_export_text(data);
  auto parsed = parse_import_source(ImportSourceFormat::generic_csv, csv);
  ASSERT_TRUE(parsed) << parsed.error();
  // The loop indexes the parsed records by the position of the value, which relies on this equal
  // count and on the export keeping the order of the vault.
  ASSERT_EQ(parsed->records.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& record = parsed->records[i];
    const std::string& value = values[i];
    EXPECT_EQ(record.title, "title " + value);
    EXPECT_EQ(record.url, value);
    EXPECT_EQ(record.username, value);
    EXPECT_EQ(record.password, value);
    EXPECT_EQ(record.notes, value);
    EXPECT_EQ(record.vault_fields.at("question"), value);
    // The formula check sees the joined tags, so the tag keeps its own text.
    EXPECT_EQ(record.tags, std::vector<std::string>{std::string(trim_white_space(value + "x"))});
  }
}

TEST(PlaintextExportFormat, StagingName) {
  // A lower-case version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or b.
  // It is 36 characters long, 32 hex digits and 4 hyphens, which is the 36 used in the offsets
  // below.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string target;
    std::string directory;
    std::string name;
  };
  // The staging name takes the target's last component, with a trailing slash ignored. A component
  // that is not valid UTF-8, is ".." or is missing gives "export.csv" in its place.
  const std::vector<Case> cases = {
      {"/x/out.csv", "/x", "out.csv"},         {"out.csv", "", "out.csv"},
      {"/x/\xFF\xFE.csv", "/x", "export.csv"}, {"/x/dir/", "/x", "dir"},
      {"/x/..", "/x", "export.csv"},           {"/", "/", "export.csv"},
  };
  for (const auto& c : cases) {
    const fs::path staged = plaintext_export_temp_path(c.target);
    // The staging file belongs in the target's own directory, so the final rename never has to
    // cross a file system. A bare file name has no parent, and neither has its staging path.
    EXPECT_EQ(staged.parent_path().native(), c.directory) << c.target;
    const std::string name = staged.filename().native();
    const std::string lead = "." + c.name + ".quillmar-export-";
    // Asserted before the name is taken apart, because substr throws when its start lies beyond
    // the end of the string.
    ASSERT_EQ(name.size(), lead.size() + 36 + 4) << name;
    EXPECT_EQ(name.substr(0, lead.size()), lead);
    EXPECT_TRUE(std::regex_match(name.substr(lead.size(), 36), uuid)) << name;
    EXPECT_EQ(name.substr(lead.size() + 36), ".tmp");
  }
  EXPECT_NE(plaintext_export_temp_path("/x/a"), plaintext_export_temp_path("/x/a"));
}

// Gives each test an empty directory of its own and a session holding an unlocked vault with two
// records; the expected count of 2 and the cut-off read-back rest on that number. The
// sensitive-action check is a stub that counts its calls and returns whatever the test has set.
class PlaintextExportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir(fs::temp_directory_path());
    ASSERT_FALSE(dir_.empty());
    UnlockedVault vault;
    vault.data.records.push_back(
        plaintext_export_record("Mail", {{"username", "me"}, {"password", "=s3cret"}}));
    // The CR LF inside the notes means that the file holds more line breaks than records, so each
    // run also exercises quoting and the count of the read-back.
    vault.data.records.push_back(plaintext_export_record("Bank", {{"notes", "a\r\nb"}}));
    (**session_.lock()).emplace(std::move(vault));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The path is passed on as raw bytes, so tests can hand in blanks or names that are not UTF-8.
  // Without an `ops` argument the real file steps are used.
  Result<PlaintextExportResult> run(std::string_view path, bool confirmed = true,
                                    FileOps& ops = system_file_ops()) {
    return export_plaintext_csv(session_, path, confirmed, check_, ops);
  }

  fs::path dir_;
  Guarded<SessionSlot> session_;
  int checks_ = 0;
  // A default Status is a success, so the check passes unless a test assigns a failure.
  Status check_answer_;
  // Captures `this` and reads check_answer_ at the time of the call, so a test can change the
  // answer between two runs.
  SensitiveActionCheck check_ = [this](const UnlockedVault&) {
    ++checks_;
    return check_answer_;
  };
};

TEST_F(PlaintextExportRun, WritesTheFileOwnerOnly) {
  const fs::path target = dir_ / "new" / "deeper" / "out.csv";
  // The mask applies to the whole process. Under it a file created as 0600 would come out as 0400,
  // so the 0600 expected below shows that the mode is set again after the create. The two missing
  // directories also have to end up writable for the file to be placed in them.
  const mode_t former = ::umask(0277);  // would leave the owner read-only
  // The former mask is put back before the first assertion, since ASSERT_TRUE returns early and
  // would leave the strict mask to the tests that follow.
  auto exported = run(target.native());
  ::umask(former);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(checks_, 1);
  const std::string bytes = read_file(target);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(exported->path, target.native());
  EXPECT_EQ(exported->record_count, 2u);
  EXPECT_EQ(exported->size_bytes, bytes.size());
  EXPECT_TRUE(
      std::regex_match(exported->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(bytes, plaintext_export_text((**session_.lock())->data));
  // The target is the directory's only entry, so the staging file has been renamed and not copied.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"out.csv"});

  std::string answer;
  exported->write_json(answer);
  // The path is put into the expected JSON without escaping, which holds as long as the temporary
  // directory's name has no quote, backslash or control character.
  EXPECT_EQ(answer, "{\"path\":\"" + target.native() +
                        "\",\"record_count\":2,\"size_bytes\":" + std::to_string(bytes.size()) +
                        ",\"created_at\":\"" + exported->created_at + "\"}");
}

TEST_F(PlaintextExportRun, RefusalsLeaveTheDirectoryAsItWas) {
  // The file is empty on purpose: a target counts as taken because it exists, whatever its size,
  // and the check of its content below would notice a single byte written to it.
  write_file(dir_ / "taken.csv", "");
  fs::create_symlink("taken.csv", dir_ / "link.csv");
  struct Case {
    std::string name;
    std::string path;
    bool confirmed;
    Status check;
    std::string error;
    int checks;
  };
  // The last column shows the order of the checks. A missing confirmation is refused with 0 calls
  // of the credential check, while a blank or taken path is refused only after 1 call, so nothing
  // about the path is told before the credentials have passed.
  const std::vector<Case> cases = {
      {"unconfirmed",
       (dir_ / "a.csv").native(),
       false,
       {},
       "plaintext_export_confirmation_required",
       0},
      {"credentials", (dir_ / "a.csv").native(), true, fail("当前主密码不正确"), "当前主密码不正确",
       1},
      {"blank path", "  \t ", true, {}, "plaintext_export_path_required", 1},
      {"empty path", "", true, {}, "plaintext_export_path_required", 1},
      {"existing file",
       (dir_ / "taken.csv").native(),
       true,
       {},
       "plaintext_export_target_exists",
       1},
      {"link to a file",
       (dir_ / "link.csv").native(),
       true,
       {},
       "plaintext_export_target_exists",
       1},
      {"directory", dir_.native(), true, {}, "plaintext_export_target_exists", 1},
  };
  const auto before = names_in(dir_);
  for (const auto& c : cases) {
    // Both are set anew for each case, or the failed answer of the credentials case would carry
    // over to the paths after it.
    checks_ = 0;
    check_answer_ = c.check;
    auto exported = run(c.path, c.confirmed);
    ASSERT_FALSE(exported) << c.name;
    EXPECT_EQ(exported.error(), c.error) << c.name;
    EXPECT_EQ(checks_, c.checks) << c.name;
    EXPECT_EQ(names_in(dir_), before) << c.name;
    EXPECT_EQ(read_file(dir_ / "taken.csv"), "") << c.name;
  }
}

TEST_F(PlaintextExportRun, RefusedWithoutAVisibleVault) {
  (**session_.lock())->ui_locked = true;
  auto locked = run((dir_ / "a.csv").native());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "应用界面已锁定");
  (**session_.lock()).reset();
  auto closed = run((dir_ / "a.csv").native());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "保险箱未解锁");
  // Neither refusal reached the credential check: a locked interface and a closed vault are both
  // turned away before it.
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(PlaintextExportRun, AFaultAtAnyStepLeavesNoFile) {
  struct Case {
    std::string step;
    int call;
    std::string error;
  };
  // Each step that the export takes is failed at its first call, in the order in which the steps
  // run; the errno does not reach the caller, who gets the one storage error for all of them.
  const std::vector<Case> cases = {
      {"create_directories", 1, "plaintext_export_storage_failed"},
      {"create_exclusive", 1, "plaintext_export_storage_failed"},
      {"set_descriptor_mode", 1, "plaintext_export_storage_failed"},
      {"write_some", 1, "plaintext_export_storage_failed"},
      {"full_fsync", 1, "plaintext_export_storage_failed"},
      {"close", 1, "plaintext_export_storage_failed"},
      {"read_file", 1, "plaintext_export_storage_failed"},
      {"rename_no_replace", 1, "plaintext_export_storage_failed"},
  };
  for (const auto& c : cases) {
    // New for each case, so the counters start at 0 and "call 1" means the first call of this run.
    ExportFaultOps ops;
    ops.fail_call[c.step] = c.call;
    const fs::path target = dir_ / "sub" / "out.csv";
    auto exported = run(target.native(), true, ops);
    ASSERT_FALSE(exported) << c.step;
    EXPECT_EQ(exported.error(), c.error) << c.step;
    EXPECT_FALSE(fs::exists(target)) << c.step;
    // In the first case the scripted fault keeps "sub" from being made at all. From the second
    // case on it exists and stays between cases, and it must then be empty, without target or
    // staging file.
    if (fs::exists(dir_ / "sub")) {
      EXPECT_TRUE(names_in(dir_ / "sub").empty()) << c.step;
    }
  }
}

TEST_F(PlaintextExportRun, ReadBackAndLateTargetChecks) {
  const fs::path target = dir_ / "out.csv";
  {
    // The flushed bytes read back short of a record.
    ExportFaultOps ops;
    // Both records begin with this marker and the header does not contain it, so cutting at its
    // last occurrence removes exactly the second record. What remains is still well-formed CSV
    // with 1 record where 2 are expected, so it is the count that refuses it. Only the bytes in
    // memory change, not the file.
    ops.after_read = [](std::string& bytes) { bytes.resize(bytes.rfind("apostrophe_v2")); };
    auto exported = run(target.native(), true, ops);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "plaintext_export_verify_failed");
    // One staging file was created, so the empty directory checked next means that it was removed
    // again, not that it was never made.
    EXPECT_EQ(ops.created.size(), 1u);
    EXPECT_TRUE(names_in(dir_).empty());
  }
  {
    // Something appears at the target while the staging file is written.
    ExportFaultOps ops;
    // The first exists call gets the true answer, that nothing is there, and lets the export
    // begin. The second is only claimed to find something, so no file is really there and the
    // directory must end up empty.
    ops.exists_answer[2] = true;
    auto exported = run(target.native(), true, ops);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "plaintext_export_target_exists");
    EXPECT_TRUE(names_in(dir_).empty());
  }
  {
    // ... or between the last check and the rename: it is kept, not replaced.
    ExportFaultOps ops;
    // Here a real file is put in place, so the no-replace rename itself has to fail. That failure
    // is reported as an existing target, unlike the EIO of the fault test, which becomes a storage
    // error.
    ops.before_rename = [](const fs::path& to) { write_file(to, "theirs"); };
    auto exported = run(target.native(), true, ops);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "plaintext_export_target_exists");
    EXPECT_EQ(read_file(target), "theirs");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.csv"});
  }
  {
    // A dangling link at the target is not followed nor replaced.
    fs::remove(target);
    // The link points to a name that does not exist, so a check that follows links would take the
    // target for free.
    fs::create_symlink("nowhere.csv", target);
    auto exported = run(target.native());
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "plaintext_export_target_exists");
    EXPECT_TRUE(fs::is_symlink(target));
    // This file would exist if the export had written through the link.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.csv"));
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.csv"});
  }
}

TEST_F(PlaintextExportRun, FinalComponentThatIsNotUtf8) {
  const fs::path target = dir_ / "\xFF\xFE export.csv";
  // No fault is scripted; the object is used only for its list of created paths, because the
  // staging file itself is gone once the run has succeeded.
  ExportFaultOps ops;
  auto exported = run(target.native(), true, ops);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->path, target.native());
  EXPECT_EQ(read_file(target).size(), exported->size_bytes);
  ASSERT_EQ(ops.created.size(), 1u);
  EXPECT_EQ(ops.created[0].parent_path(), dir_);
  // rfind with position 0 can match only at the start, so this is a prefix test. The staging name
  // falls back to "export.csv", while the target keeps its own bytes.
  EXPECT_EQ(ops.created[0].filename().native().rfind(".export.csv.quillmar-export-", 0), 0u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{target.filename().native()});
}

}  // namespace
}  // namespace quillmar

/*
 * Checks that a vault document keeps its meaning and its bytes through writing and reading. The
 * tests build a document, write it with compact, read it back through several input forms (text,
 * bytes, value trees) and compare the results as objects, as text or against stored golden files.
 * Two builders feed them: rich_document draws awkward values from a seed, and large_document makes
 * a text big enough for the read-ahead path. Identifiers are random and time stamps follow the
 * clock, so golden tests install a fixed clock before building and mask the identifiers before
 * comparing.
 */
#include "document/vault_data.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "common/time.h"
#include "json_forms.h"
#include "pinned_cores.h"

namespace quillmar {
namespace {

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::read_as;

// Gives the stored form as one string; the tests use it both as the input of a second read and as
// the byte-for-byte measure of equality.
std::string compact(const VaultData& data) {
  std::string out;
  data.write_json(out);
  return out;
}

// Identifiers are random: golden texts compare them as a placeholder.
std::string mask_ids(const std::string& text) {
  // Matches lowercase version 4 UUIDs only: the third group starts with 4 and the fourth with 8,
  // 9, a or b. Hand-made identifiers such as "mine" stay visible. Static, so the pattern is
  // compiled once.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "<id>");
}

// Reads in binary so that line ends reach the comparison unchanged. A missing file gives an empty
// string, which shows up as a failed golden comparison rather than an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts from the epoch of TimePoint. The nanoseconds are a separate argument so that a test can
// pin the fraction of a second too.
TimePoint instant(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint{} + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

TEST(VaultData, DefaultDocumentMatchesGoldenText) {
  // The clock has to be in place before make_default runs, because created_at and updated_at are
  // taken from it and stand in the golden text.
  TestClock clock(instant(1'797'404'400));  // 2026-12-16T07:00:00Z
  ScopedClock use(clock);
  const std::string text = mask_ids(compact(VaultData::make_default()));
  const auto golden =
      std::filesystem::path(QUILLMAR_TEST_DATA_DIR) / "document" / "default_vault.json";
  // With the variable set, the golden file is rewritten from the current output and the next
  // comparison passes by construction. The temporary stream closes at the end of the statement, so
  // read_file sees the complete text. The literal prefix check below still holds the format in
  // that mode.
  if (std::getenv("QUILLMAR_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden));
  EXPECT_TRUE(text.starts_with(
      R"({"vault_data_version":3,"vault_id":"<id>","created_at":"2026-12-16T07:00:00Z","updated_at":"2026-12-16T07:00:00Z","categories":[)"));
  // A vault_version of 0 is left out of the text. The search cannot hit vault_data_version, since
  // "data_" stands between the two words there.
  EXPECT_EQ(text.find("vault_version\""), std::string::npos);
}

TEST(VaultData, EmptyInputReadsAsANewDocument) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // A document may be an object or an array of values by position; both are legal when empty and
    // take everything from the default.
    for (const char* empty : {"{}", "[]"}) {
      auto a = read_as<VaultData>(form, empty);
      auto b = read_as<VaultData>(form, empty);
      ASSERT_TRUE(a) << a.error();
      ASSERT_TRUE(b);
      EXPECT_EQ(a->vault_data_version, 3u);
      EXPECT_EQ(a->vault_id.size(), 36u);
      EXPECT_NE(a->vault_id, b->vault_id) << "a fresh identifier at every read";
      // No clock is fixed here, so the two stamps agree because they come from one default
      // document, not from two separate readings.
      EXPECT_EQ(a->created_at, a->updated_at);
      EXPECT_EQ(a->categories.size(), 9u);
      EXPECT_EQ(a->templates.size(), 14u);
      EXPECT_EQ(a->vault_version, 0u);
      EXPECT_EQ(a->server_sync, ServerSyncSettings{});
      EXPECT_EQ(a->password_health, PasswordHealthState{});
    }
  }
}

TEST(VaultData, PresentKeysKeepWhatWasReadAndMissingOnesComeFromOneDefault) {
  TestClock clock(instant(1'797'404'400));
  ScopedClock use(clock);
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // One key overrides a default string, the other a default list. Templates are not mentioned,
    // so they still arrive with their 14 defaults.
    auto only_id = read_as<VaultData>(form, R"({"vault_id": "mine", "categories": []})");
    ASSERT_TRUE(only_id) << only_id.error();
    EXPECT_EQ(only_id->vault_id, "mine");
    EXPECT_TRUE(only_id->categories.empty()) << "an empty list is not the default list";
    EXPECT_EQ(only_id->templates.size(), 14u);

    // By position the three values are vault_data_version, vault_id and created_at. The array ends
    // there, so updated_at comes from the default made under the fixed clock, and the two stamps
    // differ.
    auto array = read_as<VaultData>(form, R"([3, "id", "2020-01-01T00:00:00Z"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->created_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(array->updated_at, "2026-12-16T07:00:00Z");

    // An unknown key is accepted but not kept: reading and writing again drops later_key.
    auto versioned = read_as<VaultData>(form, R"({"vault_version": 7, "later_key": {"a": [1]}})");
    ASSERT_TRUE(versioned);
    const std::string text = compact(*versioned);
    // The leading comma and the closing brace pin vault_version as the last member written.
    EXPECT_TRUE(text.ends_with(R"(,"vault_version":7})"));
    EXPECT_EQ(text.find("later_key"), std::string::npos);
    // An explicit 0 reads like a missing key, so it disappears on the next write.
    auto zero = read_as<VaultData>(form, R"({"vault_version": 0})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(compact(*zero).find("vault_version\""), std::string::npos);
  }
}

TEST(VaultData, RefusesWrongKinds) {
  // Each case pairs an input with the message expected from every form. They cover null for a
  // plain value, a number given as a string, a map for a list, wrong kinds for nested structs, a
  // fault inside a record and a wrong top-level value.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"ios_autofill_enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"vault_data_version": "3"})", "invalid type: string \"3\", expected u32"},
      {R"({"records": {}})", "invalid type: map, expected a sequence"},
      {R"({"server_sync": null})", "invalid type: null, expected struct ServerSyncSettings"},
      {R"({"backup_settings": 5})",
       "invalid type: integer `5`, expected struct BackupAutomationSettings"},
      {R"({"records": [{"title": null}]})", "invalid type: null, expected a string"},
      {"7", "invalid type: integer `7`, expected struct VaultData"},
  };
  for (const auto& [input, error] : cases) {
    for (Form form : kForms) {
      auto r = read_as<VaultData>(form, input);
      ASSERT_FALSE(r) << input << " " << form_name(form);
      if (error) {
        // message_of takes the form as well, so that one expected text serves them all.
        EXPECT_EQ(message_of(form, r.error()), error) << input << " " << form_name(form);
      }
    }
  }
  // 25 values: one more than the document has keys.
  // The values are checked before the length: use ones that read.
  std::string good =
      R"([3,"id","c","u",[],[],[],[],[],[],[],[],[],{},{},{},{},{},[],{},false,{},{},0,1])";
  // The text reader does not know the length in advance: after the 24th value it wants the closing
  // bracket, meets a comma and reports trailing characters. A tree knows its size and names the
  // length 25 instead.
  auto text = read_as<VaultData>(Form::kText, good);
  ASSERT_FALSE(text);
  EXPECT_EQ(message_of(Form::kText, text.error()), "trailing characters");
  auto tree = read_as<VaultData>(Form::kOwned, good);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "invalid length 25, expected fewer elements in array");
  // The text ends in ",1]", so erasing two characters from the third-last position removes ",1"
  // and leaves 24 values, the last of them 0. That length is accepted.
  good.erase(good.size() - 3, 2);
  EXPECT_TRUE(read_as<VaultData>(Form::kBorrowed, good));

  // Only the forms that read characters are tried, as a value tree holds one member per key. Both
  // values are equal, which shows that the repeated key itself is refused, not a conflict between
  // values.
  for (Form form : {Form::kText, Form::kBytes}) {
    auto dup = read_as<VaultData>(form, R"({"vault_id": "a", "vault_id": "a"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(message_of(form, dup.error()), "duplicate field `vault_id`");
    auto dup_inner =
        read_as<VaultData>(form, R"({"app_lock": {"enabled": true, "enabled": true}})");
    ASSERT_FALSE(dup_inner);
    EXPECT_EQ(message_of(form, dup_inner.error()), "duplicate field `enabled`");
  }
}

TEST(VaultData, WholeTextAllowsOnlyWhitespaceAfterTheDocument) {
  EXPECT_TRUE(json::read_whole_text<VaultData>("{}\n \t\r\n"));
  auto r = json::read_whole_text<VaultData>("{} x");
  ASSERT_FALSE(r);
  // Columns count from 1: the braces take 1 and 2, the space 3, and the stray x is at 4.
  EXPECT_EQ(r.error(), "trailing characters at line 1 column 4");
}

TEST(VaultData, UnknownMemberNestingAMillionArraysIsSkipped) {
  // Skipping one call per level would need a million stack frames, so this passes only if unknown
  // members are skipped without deep recursion.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string text = R"({"vault_id": "kept", "from_the_future": )" + deep + "}";
  for (Form form : {Form::kText, Form::kBytes}) {
    auto r = read_as<VaultData>(form, text);
    // Cuts the message short in case the error quotes the two-million-character input.
    ASSERT_TRUE(r) << r.error().substr(0, 200);
    EXPECT_EQ(r->vault_id, "kept");
  }
  // A tree cannot hold it: the tree parse stops at the nesting budget.
  EXPECT_FALSE(json::parse(text));
}

// A document that uses every member with awkward values.
VaultData rich_document(std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same seed draws the same
  // values everywhere. Adding, removing or reordering a draw changes every later value and with it
  // the rich golden file.
  std::mt19937 rng(seed);
  // Appends zero to three pieces to the prefix. They include characters that JSON must escape
  // (quote, backslash, newline, a control character) and multi-byte UTF-8. With zero pieces the
  // bare prefix is returned, so two calls can give equal strings.
  auto text = [&](const char* prefix) {
    static const char* kPieces[] = {"a",    "中文", "\"q\"", "\\", "\n",
                                    "\x01", "/",    " ",     "é",  "🙂"};
    std::string s = prefix;
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) s += kPieces[rng() % 10];
    return s;
  };
  VaultData d = VaultData::make_default();
  // An odd first draw gives 0, which is not written; an even one takes a second draw as the value.
  // Different seeds therefore cover both the absent and the present member.
  d.vault_version = rng() % 2 ? 0 : rng();
  d.ios_autofill_enabled = true;
  d.deleted_system_template_types = {"wifi", text("t")};
  // Drawn one by one: the order a call's arguments are evaluated in is the
  // compiler's, and the golden text below must not depend on it.
  const std::string project_description = text("d");
  const std::string project_name = text("p");
  d.projects.push_back(Project::make(project_name, project_description, -1));
  d.categories.push_back(Category::make(text("c"), 2147483647));
  // Written as a subtraction because 2147483648 does not fit an int. With the 2147483647 above,
  // both ends of the 32-bit range are covered.
  d.templates.back().fields.back().sort_order = -2147483647 - 1;
  for (int i = 0; i < 20; ++i) {
    Record r = Record::make_default();
    r.id = text("r");
    r.title = text("title");
    // The right side of an assignment is evaluated first since C++17, so the value is drawn before
    // the key. Keys may coincide, so a record gets up to five fields, but at least one.
    for (int f = 0; f < 5; ++f) r.fields[text("k")] = text("v");
    // Elements of a braced list are evaluated from left to right, so the order of these draws is
    // fixed, unlike that of call arguments.
    r.field_security_metadata["password"] = {text("c"), text("s"), "", "manual"};
    // The largest 64-bit value would be rounded if a reader or writer passed it through a double.
    r.view_count = rng() % 2 ? 18446744073709551615ull : rng();
    r.tags = {text("x"), ""};
    r.reminder_enabled = rng() % 2;
    // Record 0 satisfies all three conditions and has every optional member; record 1 satisfies
    // none. The value tree test relies on record 1 having no category.
    if (i % 3 == 0) r.category = RecordCategoryKind::api_key;
    if (i % 4 == 0) r.username = text("u");
    if (i % 5 == 0)
      r.reminder = ReminderInput{false, text("t"), "2027-01-01", {-1, 0, 7}, true, true, text("m")};
    d.records.push_back(std::move(r));
  }
  RecycleBinEntry entry = RecycleBinEntry::make_default();
  // A copy: later changes to the first record do not reach the recycle bin.
  entry.record = d.records.front();
  Reminder reminder = Reminder::make_default();
  reminder.last_sent_at = text("sent");
  entry.reminders = {reminder, Reminder::make_default()};
  d.recycle_bin.push_back(entry);
  // The first reminder has last_sent_at and the second does not, so both the string and the null
  // are written.
  d.reminders = {reminder, Reminder::make_default()};
  VaultDraft draft = VaultDraft::make_default();
  draft.fields["k"] = text("v");
  // The list takes a copy before the reminder is set, so drafts[0] has none and drafts[1] has one.
  d.drafts = {draft};
  draft.reminder = ReminderInput{};
  d.drafts.push_back(draft);
  d.login_history = {LoginHistoryEntry::make_default(), LoginHistoryEntry::make_default()};
  d.login_history.back().success = false;
  d.notification_settings = {true, text("tok"), "-1", false};
  d.app_lock = {true, text("hash")};
  d.backup_settings.remote.keep_latest = 4294967295u;
  // The sync_token next to it is left alone: it is not written, so setting it here would break the
  // equality checks after a round trip.
  d.server_sync.status = text("s");
  d.apple_sync = {true, text("t"), "", true};
  d.sync_tombstones = {{"record", text("id"), "2026-01-01T00:00:00.000000001Z"}};
  d.sync_metadata.logical_counter = 18446744073709551615ull;
  d.sync_metadata.field_versions[text("records/")] = {-5, 3, text("dev")};
  d.remote_unlock.server_share_version = 4294967295u;
  d.password_health.stale_password_days = 30;
  return d;
}

TEST(VaultData, WriteReadWriteIsIdenticalInEveryForm) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    const VaultData d = rich_document(seed);
    const std::string first = compact(d);
    for (Form form : kForms) {
      auto back = read_as<VaultData>(form, first);
      ASSERT_TRUE(back) << form_name(form) << ": " << back.error();
      // Comparing objects shows that no value was lost; comparing text as well shows that order
      // and optional members are written the same way again.
      EXPECT_EQ(*back, d) << form_name(form);
      EXPECT_EQ(compact(*back), first) << form_name(form);
    }
    // The value tree reads back into the same document.
    auto from_tree = VaultData::from_json_value(d.to_json_value());
    ASSERT_TRUE(from_tree) << from_tree.error();
    EXPECT_EQ(*from_tree, d);
  }
}

// The written bytes of a rich document are pinned, so that a change of the
// in-memory layout (the per-record maps) cannot change what is stored.
TEST(VaultData, RichDocumentMatchesGoldenText) {
  // The nanoseconds make the fraction of a second part of the pinned text.
  TestClock clock(instant(1'797'404'400, 123'456'789));
  ScopedClock use(clock);
  VaultData d = rich_document(11);
  // Fields and metadata inserted against key order, short and long values.
  Record& r = d.records.front();
  // In byte order "B" comes before "_1", "_1" before "a", and the Chinese key last, so insertion
  // order differs from key order. The two keys starting with p get 40 extra characters, "password"
  // becoming 48 long, while the others stay short.
  for (const char* key : {"zz", "url", "password", "a", "B", "中文键", "_1", "password2"}) {
    r.fields[key] = std::string(key) + (key[0] == 'p' ? std::string(40, 'x') : "");
    r.field_security_metadata[key] = {"2026-01-01T00:00:00Z", "", key, "import"};
  }
  // Pins a map that has lost its first entry too. The binned record is a copy of record 0, which
  // has at least one field, so begin() is valid.
  d.recycle_bin.front().record.fields.erase(d.recycle_bin.front().record.fields.begin());
  const std::string text = mask_ids(compact(d));
  const auto golden =
      std::filesystem::path(QUILLMAR_TEST_DATA_DIR) / "document" / "rich_vault.json";
  if (std::getenv("QUILLMAR_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(golden));
  // And it reads back into the same bytes.
  auto back = json::read_whole_text<VaultData>(compact(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(mask_ids(compact(*back)), text);
}

TEST(VaultData, ValueTreeMembersStandInKeyByteOrder) {
  VaultData d = rich_document(9);
  // A nonzero value makes the optional member appear; with 0 the tree would have 23 keys, not 24.
  d.vault_version = 1;
  const json::Value tree = d.to_json_value();
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"app_lock", "apple_sync", "backup_settings", "categories"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"vault_data_version", "vault_id", "vault_version"}));
  // Absent optional values: null in drafts and reminders, left out in records.
  EXPECT_TRUE(tree["drafts"][0]["reminder"].is_null());
  EXPECT_TRUE(tree["reminders"][1]["last_sent_at"].is_null());
  EXPECT_FALSE(tree["records"][1].contains("category"));
  // The 14 characters are the brace, the quoted created_at and the colon: nested objects are
  // sorted by key as well.
  EXPECT_EQ(json::to_text(tree["categories"][0]).substr(0, 14), R"({"created_at":)");
  // The compact writer keeps table order.
  EXPECT_TRUE(compact(d).starts_with(R"({"vault_data_version":3,"vault_id":")"));
}

TEST(VaultData, SyncTokenIsTheOneValueNotWrittenBack) {
  VaultData d = rich_document(3);
  d.server_sync.sync_token = "secret";
  auto back = json::read_whole_text<VaultData>(compact(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server_sync.sync_token, "");
  // Putting the token back makes the documents equal, which proves that nothing else was lost.
  back->server_sync.sync_token = "secret";
  EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

// A document past the size at which its sync_metadata is read ahead.
VaultData large_document() {
  // Built without make_default and with fixed identifiers, so the edits in the read-ahead test
  // find the texts they look for.
  VaultData data;
  data.vault_id = "vault-under-test";
  for (int i = 0; i < 400; ++i) {
    Record record;
    record.id = "rec-" + std::to_string(i);
    record.title = "Title " + std::to_string(i);
    // 400 records of 3000 characters give 1,200,000 bytes in notes alone, above the 1,048,576 that
    // the test asserts.
    record.fields["notes"] = std::string(3000, static_cast<char>('a' + i % 26));
    data.records.push_back(std::move(record));
    data.sync_metadata.field_versions["/records/rec-" + std::to_string(i) + "/title"] =
        HlcStamp{1700000000000 + i, static_cast<std::uint64_t>(i), "replica-a"};
  }
  data.sync_metadata.logical_counter = 400;
  for (int i = 0; i < 30; ++i) {
    RecycleBinEntry entry;
    entry.id = "bin-" + std::to_string(i);
    entry.record.id = entry.id;
    entry.record.title = "已删除 \"" + std::to_string(i) + "\"";
    // In the JSON text this ends in an escaped newline and the number, such as \n17, which one
    // case turns into the invalid escape \x17.
    entry.record.fields["password"] = "p\\w\n" + std::to_string(i);
    entry.reminders = {Reminder{}};
    data.recycle_bin.push_back(std::move(entry));
    Reminder reminder;
    reminder.id = "rem-" + std::to_string(i);
    reminder.message_template = "续费 " + std::to_string(i);
    data.reminders.push_back(std::move(reminder));
  }
  return data;
}

// The text with `from` (found once, at or after `after`) replaced by `to`.
std::string replaced(const std::string& text, std::string_view from, std::string_view to,
                     std::string_view after = {}) {
  // If `after` is missing, start is npos and the second search fails too. Both failures are
  // reported and the text comes back unchanged.
  const std::size_t start = after.empty() ? 0 : text.find(after);
  const std::size_t at = text.find(from, start);
  EXPECT_NE(start, std::string::npos) << after;
  EXPECT_NE(at, std::string::npos) << from;
  std::string out = text;
  if (start != std::string::npos && at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Read ahead or not, the document and any failure (its text and position)
// are those of one pass, for each member read ahead (the recycle bin, the
// reminders, the field stamps): guesses that are right, wrong ones (the
// key's text later in the document, inside a member that is skipped, or a
// member given twice), empty members, and failures inside the records,
// inside each member and before it.
TEST(VaultDataReadAhead, GivesWhatOnePassGives) {
  std::string text;
  large_document().write_json(text);
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  ASSERT_EQ(text.back(), '}');
  // Inserts an unknown last member before the closing brace. Its content repeats a real key's
  // text, so a search can land there although a proper read skips it.
  const auto with_later = [&](std::string_view member) {
    std::string later = text;
    later.insert(later.size() - 1, ",\"later\":{" + std::string(member) + "}");
    return later;
  };
  struct Case {
    std::string name;
    std::string input;
  };
  // The order matters, because the end of the test picks the failing cases by index. In the wrong
  // guesses the decoy values may be of the wrong kind, such as "recycle_bin":1, yet must cause no
  // error. The x1 key keeps the old bin entries as skipped content behind an empty bin.
  const Case cases[] = {
      {"whole", text},
      {"stamps guessed wrong", with_later("\"sync_metadata\":{\"schema_version\":2}")},
      {"reminders guessed wrong", with_later("\"reminders\":[{\"id\":7}]")},
      {"bin guessed wrong", with_later("\"recycle_bin\":[]")},
      {"all guessed wrong", with_later("\"recycle_bin\":1,\"reminders\":2,\"sync_metadata\":3")},
      {"reminders twice",
       replaced(text, "\"notification_settings\":", "\"reminders\":[],\"notification_settings\":")},
      {"empty bin and reminders",
       replaced(replaced(text, "\"recycle_bin\":[", "\"recycle_bin\":[],\"x1\":["),
                "\"reminders\":[", "\"reminders\":[],\"x2\":[")},
      {"bad stamp member", replaced(text, "\"logical_counter\":400", "\"logical_counter\":\"x\"")},
      {"bad record", replaced(text, "\"title\":\"Title 7\"", "\"title\":7")},
      {"bad binned record", replaced(text, "\"id\":\"bin-17\"", "\"id\":17", "\"recycle_bin\":")},
      {"bad binned text", replaced(text, "\\n17", "\\x17", "\"recycle_bin\":")},
      {"bad reminder", replaced(text, "\"id\":\"rem-29\"", "\"id\":[]")},
      {"cut in the stamps", text.substr(0, text.size() - 40)},
      {"cut in the reminders", text.substr(0, text.find("rem-12"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain reader is the reference for both the result and the error.
    auto one_pass = json::read_whole_text<VaultData>(c.input);
    // The records are read in as many pieces as there are cores to use.
    for (const unsigned cores : testing::core_counts_to_try()) {
      testing::with_cores(cores, [&] {
        auto ahead = read_vault_data_text(c.input);
        EXPECT_EQ(static_cast<bool>(one_pass), static_cast<bool>(ahead));
        if (one_pass && ahead) {
          EXPECT_EQ(compact(*ahead), compact(*one_pass));
        } else if (!one_pass && !ahead) {
          // The error text carries line and column, so a failure found in a separately read piece
          // must be reported at its place in the whole document.
          EXPECT_EQ(ahead.error(), one_pass.error());
        }
      });
    }
  }
  // Agreement alone would also hold if both readers lost the same entries, so the sizes are
  // checked against what large_document put in.
  auto whole = read_vault_data_text(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->sync_metadata.field_versions.size(), 400u);
  EXPECT_EQ(whole->recycle_bin.size(), 30u);
  EXPECT_EQ(whole->reminders.size(), 30u);
  // Indexes into cases: 5 is the repeated member, 7 to 11 the bad values, 12 and 13 the cut texts.
  // Index 6, the empty lists, is valid and left out. A new case in between shifts these numbers.
  for (const std::size_t k : {5, 7, 8, 9, 10, 11, 12, 13}) {
    EXPECT_FALSE(read_vault_data_text(cases[k].input)) << cases[k].name;
  }
}

}  // namespace
}  // namespace quillmar

/*
 * Checks the settings structs against exact JSON: what they read, what they write back and which
 * message a bad input gives. In the main pattern, read_as parses a literal in one Form, compact
 * writes the resulting value out, and the text is compared byte for byte, so key order and spacing
 * count as much as the values. Errors go through message_of first, so that one expected message
 * serves several forms. The tests share the two default texts and the helpers but no mutable
 * state, so they can run in any order. A new, renamed or reordered member shows up here as changed
 * text, array positions and key indexes.
 */
#include "document/settings.h"

#include <gtest/gtest.h>

#include "json_forms.h"

namespace quillmar {
namespace {

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::positioned;
using testing::read_as;

// Goes through the member write_json, which fills a string passed in by the caller. Starting from
// an empty string makes the result exactly one value's text.
template <class T>
std::string compact(const T& value) {
  std::string out;
  value.write_json(out);
  return out;
}

// Written without spaces and in key order, because it is compared as a whole string. Two copies of
// it also make up the expected text of BackupAutomationSettings.
constexpr std::string_view kDefaultTarget =
    R"({"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,)"
    R"("keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false})";
// Holds 13 keys while the array form of ServerSyncSettings has 14 places: sync_token is read but
// left out of the output, so it must not be added here.
constexpr std::string_view kDefaultServerSync =
    R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"",)"
    R"("device_sync_token":"","account_id":"","vault_id":"","totp_bound":false,)"
    R"("remote_version":"","remote_hash":"","last_sync_at":"","last_sync_hash":"",)"
    R"("status":"not_configured"})";

// Every member has to fall back to its own default when the input names none. The sizes are pinned
// separately from the texts, so an accidental edit to a literal above fails here even if the
// writer was changed to match it.
TEST(Settings, DefaultsReadFromEmptyInputAndWriteTheirExactText) {
  EXPECT_EQ(kDefaultTarget.size(), 148u);
  EXPECT_EQ(kDefaultServerSync.size(), 249u);
  // The wrapper adds 9 characters for the opening brace with the local key, 10 for the comma with
  // the remote key and 1 for the closing brace: 148 + 148 + 20 = 316.
  const std::string settings = std::string(R"({"local":)") + std::string(kDefaultTarget) +
                               R"(,"remote":)" + std::string(kDefaultTarget) + "}";
  EXPECT_EQ(settings.size(), 316u);

  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // An object without keys and an array without elements both mean that nothing was given. Each
    // struct accepts either shape, so both must end in the same defaults.
    for (const char* empty : {"{}", "[]"}) {
      auto backup = read_as<BackupAutomationSettings>(form, empty);
      ASSERT_TRUE(backup) << backup.error();
      EXPECT_EQ(compact(*backup), settings);
      auto target = read_as<BackupAutomationTarget>(form, empty);
      ASSERT_TRUE(target);
      EXPECT_EQ(compact(*target), kDefaultTarget);
      auto server = read_as<ServerSyncSettings>(form, empty);
      ASSERT_TRUE(server);
      EXPECT_EQ(compact(*server), kDefaultServerSync);
      auto remote = read_as<RemoteUnlockSettings>(form, empty);
      ASSERT_TRUE(remote);
      EXPECT_EQ(compact(*remote),
                R"({"enabled":false,"server_url":"","account_id":"","vault_id":"",)"
                R"("device_binding_required":false,"device_id":"","device_name":"",)"
                R"("device_public_key":"","server_share_version":0,"status":"not_configured",)"
                R"("bound_at":"","last_verified_at":""})");
      auto lock = read_as<AppLockSettings>(form, empty);
      ASSERT_TRUE(lock);
      EXPECT_EQ(compact(*lock), R"({"enabled":false})");
      auto notify = read_as<NotificationSettings>(form, empty);
      ASSERT_TRUE(notify);
      EXPECT_EQ(compact(*notify),
                R"({"telegram_enabled":false,"telegram_bot_token":"","telegram_chat_id":"",)"
                R"("telegram_message_safe_mode":true})");
      auto apple = read_as<AppleSyncSettings>(form, empty);
      ASSERT_TRUE(apple);
      EXPECT_EQ(compact(*apple),
                R"({"enabled":false,"last_sync_at":"","status":"disabled","pending":false})");
    }
  }
  // What a new document holds is the same value.
  EXPECT_EQ(compact(BackupAutomationSettings{}), settings);
  // Default construction and reading empty input must agree; otherwise a fresh value and one
  // loaded from a file lacking these keys would behave differently.
  EXPECT_EQ(compact(ServerSyncSettings{}), kDefaultServerSync);
}

// The member takes part in reading, in duplicate checks and in array positions, yet both writers
// skip it. Reading a value and writing it back therefore drops the token for good, which the
// second read below confirms.
TEST(Settings, SyncTokenIsReadButNeverWritten) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto s = read_as<ServerSyncSettings>(form, R"({"sync_token": "secret", "status": "synced"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->sync_token, "secret");
    EXPECT_EQ(s->status, "synced");
    const std::string text = compact(*s);
    // The quotes belong to the search text: without them it would also match inside
    // device_sync_token, which is written.
    EXPECT_EQ(text.find("\"sync_token\""), std::string::npos);
    // The tree writer is checked as well as the text writer, since the token must be missing from
    // both outputs.
    EXPECT_EQ(s->to_json_value().count("sync_token"), 0u);
    auto back = read_as<ServerSyncSettings>(form, text);
    ASSERT_TRUE(back);
    // An empty token after the second read shows that nothing of the first value was carried over,
    // while status, which is written, survives.
    EXPECT_EQ(back->sync_token, "");
    EXPECT_EQ(back->status, "synced");

    // Still a key: repeated or of the wrong kind, it fails.
    auto wrong = read_as<ServerSyncSettings>(form, R"({"sync_token": 3})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(message_of(form, wrong.error()), "invalid type: integer `3`, expected a string");

    // The array form puts it fourth.
    auto array = read_as<ServerSyncSettings>(
        form, R"([true, false, "u", "tok", "", "", "", "", false, "", "", "", "", "s"])");
    // Counting from zero, the token is element 3 and status is element 13. Because sync_token
    // takes a place, totp_bound sits at 8 here although it is the eighth key, index 7, in the
    // written text.
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->sync_token, "tok");
    EXPECT_EQ(array->status, "s");
  }
  // Both occurrences carry the same value, so the failure comes from the repeated key itself and
  // not from a conflict between values.
  for (Form form : {Form::kText, Form::kBytes}) {
    auto dup = read_as<ServerSyncSettings>(form, R"({"sync_token": "a", "sync_token": "a"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(message_of(form, dup.error()), "duplicate field `sync_token`");
  }
}

// The writers must make the same choice in text and in tree form, so each state is checked through
// both.
TEST(Settings, AppLockHashIsLeftOutOnlyWhenEmpty) {
  AppLockSettings lock;
  lock.enabled = true;
  EXPECT_EQ(compact(lock), R"({"enabled":true})");
  EXPECT_EQ(json::to_text(lock.to_json_value()), R"({"enabled":true})");
  // A single space is not empty, so it has to be written: the test is on length, with no trimming
  // of blanks.
  lock.password_hash = " ";
  EXPECT_EQ(compact(lock), R"({"enabled":true,"password_hash":" "})");
  EXPECT_EQ(json::to_text(lock.to_json_value()), R"({"enabled":true,"password_hash":" "})");
}

// Takes each struct to the exact length of its array form, where it must read, and one element
// beyond, where it must fail. The input is built from the struct's own default output, so a member
// added to a struct needs its new length in the table below.
TEST(Settings, ShortArraysKeepDefaultsAndLongOnesFail) {
  struct Case {
    const char* type;
    // Hides the struct type behind one signature, so that structs of different types fit in one
    // table. The result is the compact text or the error.
    std::function<Result<std::string>(Form, std::string_view)> read;
    // Length of the array form, counting keys the writer may leave out. For AppLockSettings that
    // is 2, although its default text shows one key.
    std::size_t keys;
  };
  // The argument is used for its type alone; its value is never read. The returned lambda captures
  // nothing, so it can outlive the call that made it.
  auto reader = [](auto tag) {
    using T = decltype(tag);
    return [](Form form, std::string_view text) -> Result<std::string> {
      auto v = read_as<T>(form, text);
      // The error has to be wrapped again because Result<T> and Result<std::string> are different
      // types; only the success value is turned into text.
      if (!v) return Err{std::move(v).error()};
      return compact(*v);
    };
  };
  const Case cases[] = {
      {"ServerSyncSettings", reader(ServerSyncSettings{}), 14},
      {"RemoteUnlockSettings", reader(RemoteUnlockSettings{}), 12},
      {"BackupAutomationTarget", reader(BackupAutomationTarget{}), 8},
      {"BackupAutomationSettings", reader(BackupAutomationSettings{}), 2},
      {"AppLockSettings", reader(AppLockSettings{}), 2},
      {"NotificationSettings", reader(NotificationSettings{}), 4},
      {"AppleSyncSettings", reader(AppleSyncSettings{}), 4},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.type) + " " + form_name(form));
      // One value too many: the first key's kind does not matter, so use
      // values of the right kind where we can and only count the length.
      auto defaults = c.read(form, "{}");
      ASSERT_TRUE(defaults);
      auto tree = json::parse(*defaults);
      ASSERT_TRUE(tree);
      // Rebuild the default as an array in key-table order from the written
      // object (every key but sync_token is written, which is a text).
      std::string array = "[";
      // Counts the places filled in the array, not the keys read, so a place added for an
      // unwritten key moves it too.
      std::size_t count = 0;
      std::string written = *defaults;
      json::Reader r(written);
      ASSERT_TRUE(r.begin_object());
      std::string key;
      while (*r.next_key(key)) {
        // Only ServerSyncSettings has 14 keys. After enabled, automatic and server_url the count
        // is 3, and the key just read is backup_upload_token. An empty text goes in first to hold
        // the place of sync_token, which moves the value just read to place 4. Without it, each
        // later value would land one place too early.
        if (c.keys == 14 && count == 3) {
          array += "\"\",";
          ++count;
        }
        // The value must be consumed before the next key is asked for. Nested objects, as in
        // BackupAutomationSettings, are taken whole and stay objects inside the array.
        auto value = json::parse_value(r);
        ASSERT_TRUE(value);
        array += json::to_text(*value) + ",";
        ++count;
      }
      // An empty app-lock hash is not written: it is the last key, a text.
      for (; count < c.keys; ++count) array += "\"\",";
      // Catches a table entry whose key count is smaller than what the writer produced, since the
      // padding loop can only add places.
      ASSERT_EQ(count, c.keys);
      // Each element was appended with a trailing comma, which is cut off here before closing. For
      // AppLockSettings the text so far is [false,"", and becomes [false,""].
      auto full = c.read(form, array.substr(0, array.size() - 1) + "]");
      ASSERT_TRUE(full) << full.error();
      EXPECT_EQ(*full, *defaults);
      // Here the trailing comma is kept, so null becomes one extra element: [false,"",null] has 3
      // elements for 2 keys.
      auto over = c.read(form, array + "null]");
      ASSERT_FALSE(over);
      // Forms for which positioned is true stop at the first surplus element and report trailing
      // characters. The others report the total length, which is 3 for AppLockSettings, hence keys
      // + 1.
      EXPECT_EQ(message_of(form, over.error()),
                positioned(form) ? std::string("trailing characters")
                                 : "invalid length " + std::to_string(c.keys + 1) +
                                       ", expected fewer elements in array");
      // Null does not count as empty input: it fails for the struct as a whole instead of giving
      // defaults, and the message names the struct.
      auto null = c.read(form, "null");
      ASSERT_FALSE(null);
      EXPECT_EQ(message_of(form, null.error()),
                std::string("invalid type: null, expected struct ") + c.type);
    }
  }
}

// One table covers how single members are converted, with each row run in every form. Rows that
// succeed compare the whole output, so they also show that the members not named in the input kept
// their defaults.
TEST(Settings, FieldRules) {
  struct Case {
    std::function<Result<std::string>(Form, std::string_view)> read;
    const char* input;
    // Null means the text is not compared and only ok is checked.
    const char* result;  // compact text, or the error message
    bool ok;
  };
  // Wraps a struct type as a function from input to compact text or error, so rows for different
  // structs share one table.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](Form form, std::string_view text) -> Result<std::string> {
      auto v = read_as<T>(form, text);
      if (!v) return Err{std::move(v).error()};
      return compact(*v);
    };
  };
  auto target = as(BackupAutomationTarget{});
  auto backup = as(BackupAutomationSettings{});
  auto remote = as(RemoteUnlockSettings{});
  auto server = as(ServerSyncSettings{});
  auto notify = as(NotificationSettings{});
  auto apple = as(AppleSyncSettings{});
  auto lock = as(AppLockSettings{});
  // The u32 rows sit on the limit: 4294967295 is accepted and 4294967296 is out of range. Any
  // floating point spelling is a wrong type even when the number is whole, so 60.0 fails and 1e3
  // is reported as 1000.0. Strings are not converted to numbers or booleans, and a null member is
  // an error, not a missing one. Unknown keys are skipped with whatever they hold, and a key in
  // different case is unknown: LOCAL may carry 1 while local is still read normally.
  const Case cases[] = {
      {target, R"({"trigger": "interval"})",
       R"({"enabled":false,"automatic":false,"trigger":"interval","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false})",
       true},
      {target, R"({"interval_minutes": 0, "keep_latest": 4294967295, "trigger": ""})",
       R"({"enabled":false,"automatic":false,"trigger":"","interval_minutes":0,"keep_latest":4294967295,"backup_dir":"","last_backup_at":"","pending":false})",
       true},
      {target, R"([true, true])",
       R"({"enabled":true,"automatic":true,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false})",
       true},
      {target, R"({"Enabled": true, "x": {"y": [1, {}]}})",
       R"({"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false})",
       true},
      {target, R"({"keep_latest": 4294967296})",
       "invalid value: integer `4294967296`, expected u32", false},
      {target, R"({"keep_latest": -1})", "invalid value: integer `-1`, expected u32", false},
      {target, R"({"keep_latest": 2.5})", "invalid type: floating point `2.5`, expected u32",
       false},
      {target, R"({"interval_minutes": 60.0})", "invalid type: floating point `60.0`, expected u32",
       false},
      {target, R"({"keep_latest": "30"})", "invalid type: string \"30\", expected u32", false},
      {target, R"({"pending": null})", "invalid type: null, expected a boolean", false},
      {target, R"([true, null])", "invalid type: null, expected a boolean", false},
      {backup, R"({"local": null})", "invalid type: null, expected struct BackupAutomationTarget",
       false},
      {backup, R"({"LOCAL": 1, "local": {"pending": true}})",
       R"({"local":{"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":true},"remote":{"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false}})",
       true},
      {backup, R"([{"enabled": true}])",
       R"({"local":{"enabled":true,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false},"remote":{"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false}})",
       true},
      {remote, R"({"server_share_version": 4294967295})", nullptr, true},
      {remote, R"({"server_share_version": 1e3})",
       "invalid type: floating point `1000.0`, expected u32", false},
      {remote, R"({"server_share_version": "7"})", "invalid type: string \"7\", expected u32",
       false},
      {remote, R"({"server_share_version": null})", "invalid type: null, expected u32", false},
      {remote, R"({"device_binding_required": 1})", "invalid type: integer `1`, expected a boolean",
       false},
      {remote, R"({"status": null})", "invalid type: null, expected a string", false},
      {remote, R"([true, "srv"])",
       R"({"enabled":true,"server_url":"srv","account_id":"","vault_id":"","device_binding_required":false,"device_id":"","device_name":"","device_public_key":"","server_share_version":0,"status":"not_configured","bound_at":"","last_verified_at":""})",
       true},
      {server, R"({"remote_version": 3})", "invalid type: integer `3`, expected a string", false},
      {server, R"({"enabled": "true"})", "invalid type: string \"true\", expected a boolean",
       false},
      {server, R"({"last_error": {"nested": [1, 2]}, "status": "weird"})",
       R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"","device_sync_token":"","account_id":"","vault_id":"","totp_bound":false,"remote_version":"","remote_hash":"","last_sync_at":"","last_sync_hash":"","status":"weird"})",
       true},
      {server, R"([true, false, "srv"])",
       R"({"enabled":true,"automatic":false,"server_url":"srv","backup_upload_token":"","device_sync_token":"","account_id":"","vault_id":"","totp_bound":false,"remote_version":"","remote_hash":"","last_sync_at":"","last_sync_hash":"","status":"not_configured"})",
       true},
      {notify, R"({"telegram_message_safe_mode": false})",
       R"({"telegram_enabled":false,"telegram_bot_token":"","telegram_chat_id":"","telegram_message_safe_mode":false})",
       true},
      {notify, R"([true, "t"])",
       R"({"telegram_enabled":true,"telegram_bot_token":"t","telegram_chat_id":"","telegram_message_safe_mode":true})",
       true},
      {notify, R"({"telegram_enabled ": true, "Telegram_enabled": true})",
       R"({"telegram_enabled":false,"telegram_bot_token":"","telegram_chat_id":"","telegram_message_safe_mode":true})",
       true},
      {apple, R"({"status": ""})",
       R"({"enabled":false,"last_sync_at":"","status":"","pending":false})", true},
      {apple, R"([true, "t", "s"])",
       R"({"enabled":true,"last_sync_at":"t","status":"s","pending":false})", true},
      {apple, R"({"last_sync_at": null})", "invalid type: null, expected a string", false},
      {lock, R"([true])", R"({"enabled":true})", true},
      {lock, R"({"password_hash": null})", "invalid type: null, expected a string", false},
      {lock, R"({"enabled": "true"})", "invalid type: string \"true\", expected a boolean", false},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      // The message prints whichever side the result holds, so a row that unexpectedly succeeds
      // shows its text and one that unexpectedly fails shows its error.
      ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? *r : r.error());
      if (!c.result) continue;
      // Successful text is compared as it is; only errors pass through message_of.
      EXPECT_EQ(c.ok ? *r : message_of(form, r.error()), c.result);
    }
  }
}

// Repeating a key is an error at either nesting level, even if both values are equal. Text and
// byte input are each covered by at least one struct.
TEST(Settings, RepeatedKeysFailInTextInput) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"local": {"pending": true, "pending": true}})", "duplicate field `pending`"},
      {R"({"local": {}, "local": {}})", "duplicate field `local`"},
  };
  for (const auto& [input, error] : cases) {
    // In the first row the repeated key is inside the nested target, and the message names that
    // inner key without the path leading to it.
    auto r = read_as<BackupAutomationSettings>(Form::kText, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(Form::kText, r.error()), error);
  }
  // The list holds one pair, so this loop has the shape of the one above and takes further rows
  // without other changes.
  for (const auto& [input, error] :
       {std::pair{R"({"device_id": "a", "device_id": "b"})", "duplicate field `device_id`"}}) {
    auto r = read_as<RemoteUnlockSettings>(Form::kBytes, input);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(Form::kBytes, r.error()), error);
  }
  auto r = read_as<AppLockSettings>(Form::kText, R"({"enabled": true, "enabled": true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(Form::kText, r.error()), "duplicate field `enabled`");
}

// The returned index is also the member's place in the array form, so reordering a key table
// changes which inputs older arrays match. Comparison is exact: case, blanks and prefixes all
// matter.
TEST(Settings, KeyTablesMatchExactly) {
  EXPECT_EQ(NotificationSettings::match_json_key("telegram_enabled"), 0u);
  EXPECT_EQ(NotificationSettings::match_json_key("telegram_message_safe_mode"), 3u);
  // Unknown is one past the last key, so it can never overwrite a member.
  for (const char* key : {"telegram_enabled ", "Telegram_enabled", "", "telegram"}) {
    EXPECT_EQ(NotificationSettings::match_json_key(key), 4u) << key;
  }
  EXPECT_EQ(ServerSyncSettings::match_json_key("sync_token"), 3u);
  EXPECT_EQ(ServerSyncSettings::match_json_key("status"), 13u);
  // The leading blank makes the key unknown, and 14 is the number of keys in this struct, one past
  // status at 13.
  EXPECT_EQ(ServerSyncSettings::match_json_key(" status"), 14u);
  EXPECT_EQ(RemoteUnlockSettings::match_json_key("server_share_version"), 8u);
  EXPECT_EQ(BackupAutomationTarget::match_json_key("pending"), 7u);
  EXPECT_EQ(BackupAutomationTarget::match_json_key("PENDING"), 8u);
}

TEST(Settings, EveryValueRoundTripsThroughEveryForm) {
  // Mixes characters that need escaping in JSON (quote, backslash, newline, a control byte) with
  // ones that may stand as they are, such as the slash, DEL and multibyte UTF-8.
  const std::string odd = "q\"b\\s\n\x01 é/中 \x7f";
  ServerSyncSettings server;
  server.enabled = server.automatic = server.totp_bound = true;
  // Each member gets a suffix derived from its own address, which varies the texts so that members
  // swapped on the way can be noticed. sync_token is absent on purpose: the writer drops it, so
  // setting it would make the value read back unequal.
  for (auto* s : {&server.server_url, &server.backup_upload_token, &server.device_sync_token,
                  &server.account_id, &server.vault_id, &server.remote_version, &server.remote_hash,
                  &server.last_sync_at, &server.last_sync_hash, &server.status}) {
    *s = odd + std::to_string(reinterpret_cast<std::uintptr_t>(s) % 97);
  }
  RemoteUnlockSettings remote;
  remote.enabled = remote.device_binding_required = true;
  // Largest u32, which must come back without wrapping or turning into a floating point number.
  remote.server_share_version = 4294967295u;
  remote.device_name = odd;
  remote.status = "bound";
  BackupAutomationSettings backup;
  backup.local.backup_dir = "/home/用户/\"备份\"";
  // Zero is a real value here and must not be replaced by the default of 30.
  backup.local.keep_latest = 0;
  backup.remote.trigger = "weekly";
  backup.remote.interval_minutes = 4294967295u;
  backup.remote.pending = true;
  // These three are filled by position, so the arguments follow the order in which the members are
  // declared. Safe mode is set to false because its default is true, and a lost value would
  // otherwise go unseen.
  NotificationSettings notify{true, odd, "-100", false};
  AppleSyncSettings apple{true, "2026-01-01T00:00:00Z", odd, true};
  AppLockSettings lock{true, "$argon2id$v=19$m=65536"};

  // An ASSERT that fails returns from this lambda only, so the calls for the remaining structs
  // still run.
  auto check = [&](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    const std::string text = compact(value);
    for (Form form : kForms) {
      auto back = read_as<T>(form, text);
      ASSERT_TRUE(back) << back.error();
      // Equality compares the members and the next line compares the text; together they catch a
      // value that reads back right but is written differently the second time.
      EXPECT_EQ(*back, value) << form_name(form);
      EXPECT_EQ(compact(*back), text) << form_name(form);
    }
    // The tree form carries the same members.
    auto from_tree = T::from_json_value(value.to_json_value());
    // This path goes from value to tree and back with no text between, so a member left out of
    // either tree function fails here even when the text path is right.
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(*from_tree, value);
  };
  check(server);
  check(remote);
  check(backup);
  check(notify);
  check(apple);
  check(lock);
}

}  // namespace
}  // namespace quillmar

// The vault commands through the dispatcher, on an open vault on disk.
#include "sync_merge/field_versions.h"
#include "vault_app_fixture.h"

namespace quillmar::testing {
namespace {

// The commands and open() work on the same session object, so a test can change the vault directly
// and see what a command did to it. References from open() belong between calls: invoke waits for
// the workers before it returns, so no worker is changing the vault meanwhile.
class VaultDispatch : public VaultAppTest {
 protected:
  // Looks the template up by type so that tests need not know its id. ADD_FAILURE does not leave
  // the function, so a miss marks the test as failed and goes on with an empty id.
  std::string website_id() {
    for (const auto& t : open().templates) {
      if (t.type == "website") return t.id;
    }
    ADD_FAILURE() << "no website template";
    return {};
  }
  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  // Adds the JSON quotes around the text without escaping, so the text must not contain quotes or
  // backslashes.
  static InvokeAnswer rejected(std::string text) { return {false, "\"" + text + "\""}; }
};

TEST_F(VaultDispatch, AddRecordReadsItsArgumentAndAnswersTheMaskedRecord) {
  const std::string login = website_id();
  const std::string category = open().categories.front().id;
  // The title has spaces at both ends and "tags" appears twice, so the answer must show "Mail"
  // trimmed and the list ["b"].
  std::string record =
      R"({"record":{"category_id":")" + category + R"(","template_id":")" + login +
      R"(","title":"  Mail  ","tags":["a"],"tags":["b"],)"
      R"("fields":{"title":"Mail","password":"s3cret","url":"https://mail.example"}}})";
  auto answer = invoke("add_record", record);
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_NE(answer.json.find(R"("title":"Mail")"), std::string::npos);
  // A repeated key keeps its last value.
  EXPECT_NE(answer.json.find(R"("tags":["b"])"), std::string::npos) << answer.json;
  // The answer masks the password while the open vault keeps it in plain form. The record count
  // read from disk shows that the command saved and did not merely change memory.
  EXPECT_EQ(answer.json.find("s3cret"), std::string::npos);
  ASSERT_EQ(open().records.size(), 1u);
  EXPECT_EQ(open().records[0].fields.at("password"), "s3cret");
  EXPECT_EQ(on_disk().records.size(), 1u);
}

// The core writes the copied secret to the clipboard itself: the answer
// holds no secret, only how long the copy stays; a lock takes it back.
TEST_F(VaultDispatch, CopySensitiveFieldWritesTheClipboardAndAnswersNoSecret) {
  Record record;
  record.id = "rec-1";
  record.category_id = open().categories.front().id;
  record.template_id = website_id();
  record.title = "Mail";
  record.fields = {{"url", "https://mail.example"}, {"password", "s3cret-copied"}};
  open().records.push_back(record);
  // Left without its closing brace so that each use can append another key or just end the object.
  const std::string ask = R"({"recordId":"rec-1","fieldKey":"password")";

  EXPECT_EQ(invoke("copy_sensitive_field", ask + R"(,"clearAfterSeconds":10})"),
            (InvokeAnswer{true, R"({"clearAfterSeconds":10})"}));
  EXPECT_EQ(shell_.clipboard, "s3cret-copied");
  // Without the page's setting, the default time.
  shell_.clipboard = "other";
  EXPECT_EQ(invoke("copy_sensitive_field", ask + "}"),
            (InvokeAnswer{true, R"({"clearAfterSeconds":30})"}));
  EXPECT_EQ(shell_.clipboard, "s3cret-copied");

  // An empty answer here means that the call must be refused but its wording is not checked.
  struct Refused {
    std::string payload;
    std::string answer;
  };
  // Covers a field that is not sensitive, a record that does not exist, a time of zero and a time
  // sent as a string.
  const Refused refusals[] = {
      {R"({"recordId":"rec-1","fieldKey":"url"})", "\"字段不是敏感字段\""},
      {R"({"recordId":"gone","fieldKey":"password"})", "\"记录不存在\""},
      {ask + R"(,"clearAfterSeconds":0})", ""},
      {ask + R"(,"clearAfterSeconds":"10"})", ""},
  };
  for (const auto& r : refusals) {
    // Set again before each refusal, so a clipboard write by any one payload shows up under that
    // payload.
    shell_.clipboard = "untouched";
    auto answer = invoke("copy_sensitive_field", r.payload);
    EXPECT_FALSE(answer.resolved) << r.payload;
    if (!r.answer.empty()) EXPECT_EQ(answer.json, r.answer) << r.payload;
    EXPECT_EQ(answer.json.find("s3cret"), std::string::npos);
    EXPECT_EQ(shell_.clipboard, "untouched") << r.payload;
  }

  // A lock takes a copy still on the clipboard back.
  ASSERT_TRUE(invoke("copy_sensitive_field", ask + "}").resolved);
  // The copy just made still lies on the clipboard at this point, so the empty clipboard
  // afterwards is the lock's doing.
  ASSERT_TRUE(invoke("lock_vault").resolved);
  EXPECT_EQ(shell_.clipboard, "");
}

// "movedSecrets": the secrets a new record's editor moved out of a template
// before the first save stay masked beyond its template; absent or null, as
// before; another type is an argument refusal.
TEST_F(VaultDispatch, AddRecordStampsTheSecretsItsEditorMoved) {
  const std::string category = open().categories.front().id;
  const std::string record = R"({"category_id":")" + category + R"(","template_id":")" +
                             website_id() + R"(","title":"Mail","fields":{"title":"Mail",)" +
                             R"("api_token":"tok-42"}})";
  struct Case {
    std::string moved;
    bool resolved;
    bool masked;
  };
  // The list masks api_token in the answer; null and an absent key both leave "tok-42" readable
  // there; a bare string in place of the list is rejected.
  for (const Case& c : {Case{R"(,"movedSecrets":["api_token"])", true, true},
                        Case{R"(,"movedSecrets":null)", true, false}, Case{"", true, false},
                        Case{R"(,"movedSecrets":"api_token")", false, false}}) {
    SCOPED_TRACE(c.moved);
    const auto answer = invoke("add_record", R"({"record":)" + record + c.moved + "}");
    ASSERT_EQ(answer.resolved, c.resolved) << answer.json;
    // A refused call adds no record, so records.back() would be one from an earlier case.
    if (!c.resolved) continue;
    // Compares in both directions: the token must be missing when masked is true and present when
    // it is false.
    EXPECT_EQ(answer.json.find("tok-42") == std::string::npos, c.masked) << answer.json;
    // Masking changes the answer alone. The stored field keeps its real value in both cases.
    EXPECT_EQ(open().records.back().fields.at("api_token"), "tok-42");
  }
}

TEST_F(VaultDispatch, SavesStampTheEditedFieldsForSync) {
  const std::string login = website_id();
  const std::string category = open().categories.front().id;
  auto added = invoke("add_record",
                      R"({"record":{"category_id":")" + category + R"(","template_id":")" + login +
                          R"(","title":"Mail","fields":{"title":"Mail","password":"p1"}}})");
  ASSERT_TRUE(added.resolved) << added.json;
  // A copy taken after the add, so it carries the id the command gave the record. The stamp's path
  // is built from that id.
  Record edited = open().records.at(0);
  const std::string stamped = "/record_entities/" + edited.id + "/record/fields/password";
  // Kept as a named value because added_stamp is a pointer obtained from it and is still used
  // after the second save.
  const SyncMetadata before = on_disk().sync_metadata;
  const HlcStamp* added_stamp = path_version(before, stamped);
  ASSERT_NE(added_stamp, nullptr) << "the application installs the sync save steps";

  edited.fields["password"] = "p2";
  std::string record;
  edited.write_json(record);
  auto updated = invoke("update_record", R"({"record":)" + record + "}");
  ASSERT_TRUE(updated.resolved) << updated.json;
  const SyncMetadata after = on_disk().sync_metadata;
  ASSERT_TRUE(after.field_versions.count(stamped));
  // Both saves stamp the same path, p1 first and p2 second. The later stamp must compare as newer,
  // or a merge could not tell which edit came last.
  EXPECT_TRUE(hlc_stamp_newer(&after.field_versions.at(stamped), added_stamp));
}

// The page's save names the record it merged against ("expectedRecord"); a
// record changed since is refused, a wrong shape is an argument refusal, and
// null or no such argument saves as before.
TEST_F(VaultDispatch, UpdateRecordTakesTheRecordItWasMergedAgainst) {
  const std::string category = open().categories.front().id;
  auto added =
      invoke("add_record", R"({"record":{"category_id":")" + category + R"(","template_id":")" +
                               website_id() + R"(","title":"Mail","fields":{"title":"Mail"}}})");
  ASSERT_TRUE(added.resolved) << added.json;
  const Record read = open().records.at(0);
  std::string read_text;
  read.write_json(read_text);
  // The open vault is left alone; the test sends a differing expectation instead. This copy has a
  // username the open record lacks, which is the same mismatch as a record changed after it was
  // read.
  Record changed = read;
  changed.fields["username"] = "synced";
  std::string changed_text;
  changed.write_json(changed_text);
  Record edited = read;
  edited.fields["password"] = "mine";
  std::string edited_text;
  edited.write_json(edited_text);

  EXPECT_EQ(invoke("update_record",
                   R"({"record":)" + edited_text + R"(,"expectedRecord":)" + changed_text + "}"),
            rejected("record_changed"));
  // Comparing the whole record shows that the refused save left nothing of the edit behind.
  EXPECT_EQ(open().records.at(0), read);
  EXPECT_FALSE(
      invoke("update_record", R"({"record":)" + edited_text + R"(,"expectedRecord":7})").resolved);
  // The first round expects the record as read, which still matches, and saves password "mine".
  // The second sends null and saves "mine+"; read_text would no longer match by then. The call
  // after the loop leaves the key out and saves "mine++".
  for (const std::string& expected : {read_text, std::string("null")}) {
    auto saved = invoke("update_record",
                        R"({"record":)" + edited_text + R"(,"expectedRecord":)" + expected + "}");
    ASSERT_TRUE(saved.resolved) << saved.json;
    edited.fields["password"] += "+";
    // Emptied before writing so that the text holds just the new version of the record.
    edited_text.clear();
    edited.write_json(edited_text);
  }
  auto plain = invoke("update_record", R"({"record":)" + edited_text + "}");
  ASSERT_TRUE(plain.resolved) << plain.json;
}

// The page hands back get_record_for_edit's digest ("expectedDigest") in place
// of the record, so no second copy of its secrets travels; it decides as the
// record would: the record as read saves, one changed since is refused.
TEST_F(VaultDispatch, UpdateRecordTakesTheDigestOfTheRecordItWasMergedAgainst) {
  const std::string category = open().categories.front().id;
  auto added =
      invoke("add_record", R"({"record":{"category_id":")" + category + R"(","template_id":")" +
                               website_id() +
                               R"(","title":"Mail","fields":{"title":"Mail","password":"s3"}}})");
  ASSERT_TRUE(added.resolved) << added.json;
  const std::string id = open().records.at(0).id;
  // Sends the command anew on each use, so the digest belongs to the record as it stands at that
  // moment and not to an earlier reading.
  const auto read_for_edit = [&] {
    auto read = invoke("get_record_for_edit", R"({"recordId":")" + id + R"("})");
    EXPECT_TRUE(read.resolved) << read.json;
    return json::Value::parse(read.json);
  };
  const auto read_digest = [&] { return read_for_edit().at("edit_digest").get<std::string>(); };
  // Unlike add_record's answer, this one carries the password in plain form, because the editor
  // has to show and change it.
  EXPECT_EQ(read_for_edit().at("fields").at("password"), "s3") << "the editor gets the record";
  const std::string digest = read_digest();
  EXPECT_EQ(digest.size(), 64u);
  // Reading must not alter the digest; otherwise an unchanged record would be refused at the next
  // save.
  EXPECT_EQ(read_digest(), digest) << "the same record reads the same digest";

  // Copied before the password changes in the vault, so the edit rests on the old record, as an
  // editor left open would.
  Record edited = open().records.at(0);
  edited.fields["username"] = "mine";
  std::string edited_text;
  edited.write_json(edited_text);
  // The edited record is the same in each call and only the expected digest varies, so that digest
  // alone decides between saving and refusal.
  const auto update = [&](const std::string& expected) {
    return invoke("update_record",
                  R"({"record":)" + edited_text + R"(,"expectedDigest":")" + expected + R"("})");
  };

  // Another device's change lands meanwhile: the digest read before no longer fits.
  open().records.at(0).fields["password"] = "synced";
  // Remembers the record as the outside change left it. The refused update must not put the older
  // password back.
  const Record changed = open().records.at(0);
  EXPECT_EQ(update(digest), rejected("record_changed"));
  EXPECT_EQ(open().records.at(0), changed);
  // A digest of the right length that does not fit the record gets the same rejection as an
  // outdated one, not an argument error.
  EXPECT_EQ(update(std::string(64, '0')), rejected("record_changed"));

  // Read again, the merged edit saves.
  ASSERT_TRUE(update(read_digest()).resolved);
  EXPECT_EQ(open().records.at(0).fields.at("username"), "mine");
  // A number in place of the digest is refused, though leaving the key out altogether is allowed
  // in the other update tests.
  EXPECT_FALSE(
      invoke("update_record", R"({"record":)" + edited_text + R"(,"expectedDigest":7})").resolved);
}

TEST_F(VaultDispatch, ArgumentRefusalsComeBeforeTheVaultIsTouched) {
  EXPECT_EQ(invoke("update_record", "{}"),
            rejected("invalid args `record` for command `update_record`: command update_record "
                     "missing required key record"));
  EXPECT_EQ(invoke("add_record", R"({"record":[1,2,3,4,5,6,7,8,9,10]})").resolved, false);
  // An array is read by position. These values fit their places, so decoding gets as far as the
  // length and refuses ten elements as too many.
  auto answer = invoke("add_record", R"({"record":["","","","",{},false,[],false,null,1]})");
  EXPECT_EQ(answer, rejected("invalid args `record` for command `add_record`: invalid length 10, "
                             "expected fewer elements in array"));
  auto toggle = invoke("toggle_reminder", R"({"reminderId":"r","enabled":"true"})");
  // Searching backwards from position 0 can match at the start alone, so this checks the beginning
  // of the message and leaves its ending open.
  EXPECT_EQ(
      toggle.json.rfind("\"invalid args `enabled` for command `toggle_reminder`: invalid type", 0),
      0u)
      << toggle.json;
  // Holds after all the refusals together: none of the add_record calls left a record behind.
  EXPECT_TRUE(open().records.empty());
}

TEST_F(VaultDispatch, CopyTemplateReorderProjectsAndTheRecycleBin) {
  auto copy = invoke("copy_template", R"({"templateId":")" + website_id() + R"("})");
  ASSERT_TRUE(copy.resolved) << copy.json;
  EXPECT_NE(copy.json.find("副本"), std::string::npos);

  // An id the vault does not know spoils the whole order, while the list with "project-1" alone is
  // accepted and answered with the projects in order.
  EXPECT_EQ(invoke("reorder_projects", R"({"projectIds":["nope"]})"), rejected("项目排序数据无效"));
  auto order = invoke("reorder_projects", R"({"projectIds":["project-1"]})");
  ASSERT_TRUE(order.resolved) << order.json;
  EXPECT_EQ(order.json.rfind(R"([{"id":"project-1")", 0), 0u) << order.json;

  // Deleting an entry that is not in the bin is a rejection, whereas emptying the bin answers
  // null.
  EXPECT_EQ(invoke("permanently_delete_recycle_bin_record", R"({"entryId":"x"})"),
            rejected("回收站记录不存在"));
  EXPECT_EQ(invoke("empty_recycle_bin"), (InvokeAnswer{true, "null"}));
}

TEST_F(VaultDispatch, AppLockHidesTheVaultAndLockingEndsTheSession) {
  (**app_->vault.session.lock())->ui_locked = true;
  // The session is still open here and only the interface is locked, which has its own message,
  // different from the one for no open vault.
  EXPECT_EQ(invoke("get_records"), rejected("应用界面已锁定"));
  // Takes the flag a health scan would watch, so the test can see the cancellation without running
  // a scan.
  auto flag = app_->health.begin();
  ASSERT_TRUE(flag);
  // Works although the interface is locked: ending the session must stay possible from that state.
  EXPECT_EQ(invoke("lock_vault"), (InvokeAnswer{true, "null"}));
  EXPECT_TRUE((*flag)->load());  // the lock cancels a running scan
  EXPECT_EQ(invoke("get_records"), rejected("保险箱未解锁"));
  // lock_vault_session needs an open session and is refused once lock_vault has ended it.
  EXPECT_EQ(invoke("lock_vault_session"), rejected("保险箱未解锁"));
}

TEST_F(VaultDispatch, AnswersTheOpenVaultsHeaderName) {
  (**app_->vault.session.lock())->vault_file.display_name = "家庭保险箱";
  // The name was set in the open vault without a save, so the answer comes from memory and not
  // from the file.
  EXPECT_EQ(invoke("open_vault_display_name"), (InvokeAnswer{true, "\"家庭保险箱\""}));
  (**app_->vault.session.lock())->ui_locked = true;
  // The name is withheld under the interface lock just as records are, and after lock_vault the
  // message changes to the one for no open vault.
  EXPECT_EQ(invoke("open_vault_display_name"), rejected("应用界面已锁定"));
  EXPECT_EQ(invoke("lock_vault"), (InvokeAnswer{true, "null"}));
  EXPECT_EQ(invoke("open_vault_display_name"), rejected("保险箱未解锁"));
}

// Folder sync through the dispatcher, over a real folder.
TEST_F(VaultDispatch, FolderSyncCommandsAnswerTheirRecords) {
  const auto drive = dir_ / "drive";
  std::filesystem::create_directories(drive);
  // Points folder sync at the test's own folder. It has to be set before the first sync command
  // and stay in scope until the last.
  ScopedEnv use_drive("QUILLMAR_CLOUD_DRIVE_DIR", drive.string());

  auto on = invoke("apple_sync_set_enabled", R"({"enabled":true,"displayName":"家"})");
  ASSERT_TRUE(on.resolved) << on.json;
  // The expected text stops where the sync time begins, since that differs from run to run.
  EXPECT_EQ(
      on.json.rfind(R"({"enabled":true,"available":true,"status":"synced","last_sync_at":")", 0),
      0u)
      << on.json;
  // The folder was empty, so turning sync on uploads the vault and merges nothing. The uploaded
  // file is named after the vault's id.
  EXPECT_NE(on.json.find(R"("merged":false,"uploaded":true,"hash":")"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(drive / "Documents/Quillmar/Vaults/vault-under-test.enc"));

  auto now = invoke("apple_sync_now", R"({"displayName":"家"})");  // a worker command
  ASSERT_TRUE(now.resolved) << now.json;
  // Nothing changed since the first upload, so this run has nothing to send.
  EXPECT_NE(now.json.find(R"("uploaded":false)"), std::string::npos) << now.json;

  auto found = invoke("apple_sync_discover_vaults");
  ASSERT_TRUE(found.resolved) << found.json;
  EXPECT_EQ(
      found.json.rfind(R"([{"vault_id":"vault-under-test","display_name":"家","generation":)", 0),
      0u)
      << found.json;

  // No local path is known for this vault, so the import creates a new file and reports no
  // duplicates.
  auto created = invoke("apple_sync_import_vault",
                        R"({"vaultId":"vault-under-test","vaultPath":"","knownVaultPaths":[]})");
  ASSERT_TRUE(created.resolved) << created.json;
  EXPECT_NE(created.json.find(R"("action":"created","duplicate_paths":[]})"), std::string::npos)
      << created.json;
  // Now the page names the open vault's file, which has the same vault id. The import keeps that
  // file and answers its path, and the duplicate list holds at least one path this time.
  auto kept = invoke("apple_sync_import_vault", R"({"vaultId":"vault-under-test","vaultPath":"",)"
                                                R"("knownVaultPaths":[")" +
                                                    path_.string() + R"("]})");
  ASSERT_TRUE(kept.resolved) << kept.json;
  EXPECT_EQ(
      kept.json.rfind(R"({"path":")" + path_.string() + R"(","vault_id":"vault-under-test")", 0),
      0u)
      << kept.json;
  EXPECT_NE(kept.json.find(R"("action":"kept_local","duplicate_paths":[")"), std::string::npos);
  // The id becomes part of a file name in the folder, and one with a dot is refused as invalid.
  EXPECT_EQ(invoke("apple_sync_delete_vault", R"({"vaultId":"a.b"})"), rejected("保险箱标识无效"));
  EXPECT_EQ(invoke("apple_sync_status").resolved, true);
}

}  // namespace
}  // namespace quillmar::testing

#include "server_sync/sync_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json/value.h"
#include "hosted_test_support.h"
#include "server_sync/sync_errors.h"
#include "storage/session_support.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"

namespace quillmar {
namespace {

using testing::as_bytes;
using testing::download_answer;
using testing::HttpStandIn;
using testing::kVaultPath;
using testing::sent_header;
using testing::stand_in_settings;

// The keys of a JSON object in the order they were written.
std::vector<std::string> keys_in_order(const std::string& text) {
  // Only the outer object's keys are collected, because each value is skipped whole, nested
  // objects included.
  std::vector<std::string> keys;
  json::Reader reader(text);
  EXPECT_TRUE(reader.begin_object());
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    // A read error and the end of the object both stop the loop, so broken JSON yields a shorter
    // list and the caller's comparison fails.
    if (!more || !*more) break;
    keys.push_back(key);
    EXPECT_TRUE(reader.skip_value());
  }
  return keys;
}

// Schema 1 with a nonzero epoch is chosen so that epoch 7 and rekey true reach the body unchanged;
// with schema 0 they would be sent as 1 and false.
SyncUploadContent upload_content(std::string_view sealed) {
  SyncUploadContent content;
  content.sealed = sealed;
  content.sha256_hash = sha256_hex(sealed);
  content.format_version = 2;
  content.generation = 9;
  content.security_epoch = 7;
  content.operation_id = "op-1";
  content.rekey = true;
  content.sync_schema = 1;
  return content;
}

TEST(SyncUploadBody, KeysAscendingAndTheSchemaRule) {
  ServerSyncUploadBody vault =
      ServerSyncUploadBody::make(upload_content("abc"), "2025-03-04T05:06:07Z");
  // The field has three states: left unset, the key is missing from the JSON; set but empty, as
  // here, it is written as null; set with a number, it is written as that number.
  vault.expected_previous_generation = ServerSyncUploadBody::ExpectedGeneration{};
  EXPECT_EQ(vault.write_json(),
            "{\"ciphertext_base64\":\"YWJj\",\"expected_previous_generation\":null,"
            "\"format_version\":2,\"generation\":9,\"operation_id\":\"op-1\",\"rekey\":true,"
            "\"security_epoch\":7,\"sha256_hash\":\"" +
                sha256_hex(std::string_view("abc")) +
                "\",\"sync_schema\":1,\"version_tag\":\"2025-03-04T05:06:07Z\"}");
  vault.expected_previous_generation = ServerSyncUploadBody::ExpectedGeneration{41};
  EXPECT_NE(vault.write_json().find("\"expected_previous_generation\":41,"), std::string::npos);

  // A body straight from make leaves the expected generation unset, so nine keys are written
  // instead of ten.
  const ServerSyncUploadBody history = ServerSyncUploadBody::make(upload_content("abcd"), "t");
  const auto keys = keys_in_order(history.write_json());
  EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext_base64", "format_version", "generation",
                                            "operation_id", "rekey", "security_epoch",
                                            "sha256_hash", "sync_schema", "version_tag"}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  struct Case {
    std::uint32_t schema;
    std::uint64_t epoch;
    bool rekey;
    std::uint64_t sent_epoch;
    bool sent_rekey;
  };
  // Rows with schema 0 send epoch 1 and no rekey whatever the content says: epoch 5 with rekey
  // true goes out as 1 and false. From schema 1 on, rekey is kept and only an epoch of 0 is raised
  // to 1, so 0 becomes 1 while 7 and 3 stay.
  const Case cases[] = {
      {0, 5, true, 1, false}, {0, 0, false, 1, false}, {1, 0, false, 1, false},
      {1, 0, true, 1, true},  {1, 7, true, 7, true},   {2, 3, false, 3, false},
  };
  for (const auto& c : cases) {
    auto content = upload_content("x");
    content.sync_schema = c.schema;
    content.security_epoch = c.epoch;
    content.rekey = c.rekey;
    const auto body = ServerSyncUploadBody::make(content, "t");
    EXPECT_EQ(body.security_epoch, c.sent_epoch) << c.schema << "/" << c.epoch;
    EXPECT_EQ(body.rekey, c.sent_rekey) << c.schema << "/" << c.epoch;
    EXPECT_EQ(body.sync_schema, c.schema);
  }
}

TEST(SyncOperationIds, RekeyIdsRepeatAndPlainIdsDoNot) {
  constexpr std::string_view kReplica = "00000000-0000-4000-8000-000000000000";
  // The id is written out in full so that a change in how it is derived shows up here; two builds
  // that derive it differently would not agree on the id of the same rekey. Its 54 characters are
  // "rekey-" plus 48 hex digits.
  constexpr std::string_view kExpected = "rekey-0b53079da532b432723233ca4c8e2c1a421ee000d3b591cb";
  EXPECT_EQ(rekey_operation_id("acct-1", "vault-1", 1, kReplica), kExpected);
  // 0 and 1 give the same id, in line with the upload body, which sends an epoch of 0 as 1.
  EXPECT_EQ(rekey_operation_id("acct-1", "vault-1", 0, kReplica), kExpected);
  EXPECT_EQ(kExpected.size(), 54u);
  EXPECT_NE(rekey_operation_id("acct-1", "vault-1", 2, kReplica), kExpected);

  testing::ScriptedStore store;
  platform::ScopedSecureStore use_store(store);
  // The replica is stored under the plain vault id, while the settings below carry a tab and
  // spaces around both ids. The expected id comes out only if they are trimmed both for this
  // lookup and for the derivation.
  store.put(sync_replica_key("vault-1"), kReplica);
  ServerSyncSettings settings;
  settings.account_id = " acct-1 ";
  settings.vault_id = "\tvault-1 ";
  EXPECT_EQ(*upload_operation_id(settings, 1, true), kExpected);
  EXPECT_EQ(*upload_operation_id(settings, 0, true), kExpected);

  // Without a rekey each call makes a fresh id. It has the form of a version 4 UUID: 36 characters
  // with the version digit at index 14, after eight digits, a dash, four digits and another dash.
  auto first = upload_operation_id(settings, 1, false);
  auto second = upload_operation_id(settings, 1, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ((*first)[14], '4');
  EXPECT_NE(*first, *second);

  // A rekey id depends on the stored replica, so a failed read must end in an error; an id made
  // without it would not repeat on the next try.
  store.fail_reads = true;
  auto refused = upload_operation_id(settings, 1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sync_replica_secure_store_failed");
}

// Every answer record read from a row of text: accepted or not.
TEST(SyncAnswers, StrictReaders) {
  using Reader = std::function<bool(std::string_view)>;
  // The readers return different types, so each is wrapped to report just whether it accepted the
  // text. That lets one table hold them all; the values themselves are checked in the next test.
  auto reader_of = [](auto read) -> Reader {
    return [read](std::string_view text) { return read(text).has_value(); };
  };
  const Reader download = reader_of(&ServerEncryptedVaultDownload::from_json_bytes);
  const Reader summary = reader_of(&ServerEncryptedVaultSummary::from_json_bytes);
  const Reader vault_envelope = reader_of(&ServerEncryptedVaultEnvelope::from_json_bytes);
  const Reader backup = reader_of(&ServerSyncBackup::from_json_bytes);
  const Reader backup_envelope = reader_of(&ServerBackupEnvelope::from_json_bytes);
  const Reader backup_list = reader_of(&ServerBackupListEnvelope::from_json_bytes);
  const Reader deleted = reader_of(&ServerDeleteOldBackupsEnvelope::from_json_bytes);
  const Reader remote_vault = reader_of(&RemoteVaultSummary::from_json_bytes);
  const Reader remote_list = reader_of(&RemoteVaultListEnvelope::from_json_bytes);
  const Reader error_body = reader_of(&ServerSyncErrorEnvelope::from_json_bytes);

  // These fragments are valid on their own and are set into the envelopes below, so a refused
  // envelope built from them fails because of the envelope or the other part. This one leaves out
  // updated_at, which a summary may lack but a remote vault may not.
  const std::string sum = R"({"sha256_hash":"h","size_bytes":3,"version_tag":"v"})";
  const std::string one =
      R"({"id":"b1","sha256_hash":"h","size_bytes":3,"version_tag":"v","created_at":"c"})";
  const std::string rv =
      R"({"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":3,"version_tag":"t","updated_at":"u"})";

  struct Case {
    const char* name;
    const Reader* read;
    std::string text;
    bool accepted;
  };
  // Unknown keys are skipped, but a repeated key, trailing text, or an array in place of an object
  // is refused. Sizes are signed 64-bit whole numbers: -1 is read, while 1.0, "1" and
  // 9223372036854775808, one past the maximum, are not. Null stands for a missing value only in
  // some places: the vault of a history upload and the schema of an error body accept it,
  // updated_at and the backup do not. An optional vault that is present must still be complete.
  const Case cases[] = {
      {"download", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":0,"version_tag":"v","updated_at":"u"})",
       true},
      {"download without updated_at", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":0,"version_tag":"v"})", true},
      {"download, unknown key ignored", &download,
       R"({"x":[1,{}],"ciphertext_base64":"","sha256_hash":"h","size_bytes":-1,"version_tag":"v"})",
       true},
      {"download without ciphertext", &download,
       R"({"sha256_hash":"h","size_bytes":0,"version_tag":"v"})", false},
      {"download, size 1.0", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":1.0,"version_tag":"v"})", false},
      {"download, size as text", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":"1","version_tag":"v"})", false},
      {"download, size past i64", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":9223372036854775808,"version_tag":"v"})",
       false},
      {"download, duplicate key", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","sha256_hash":"h","size_bytes":0,"version_tag":"v"})",
       false},
      {"download, null text", &download,
       R"({"ciphertext_base64":"","sha256_hash":null,"size_bytes":0,"version_tag":"v"})", false},
      {"download, null updated_at", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":0,"version_tag":"v","updated_at":null})",
       false},
      {"download as an array", &download, R"(["","h",0,"v"])", false},
      {"download, trailing text", &download,
       R"({"ciphertext_base64":"","sha256_hash":"h","size_bytes":0,"version_tag":"v"} x)", false},
      {"summary without updated_at", &summary, sum, true},
      {"summary without size", &summary, R"({"sha256_hash":"h","version_tag":"v"})", false},
      {"vault envelope", &vault_envelope, "{\"vault\":" + sum + "}", true},
      {"vault envelope, vault null", &vault_envelope, R"({"vault":null})", false},
      {"vault envelope, vault an array", &vault_envelope, R"({"vault":["h",3,"v"]})", false},
      {"vault envelope, empty", &vault_envelope, "{}", false},
      {"backup", &backup, one, true},
      {"backup without created_at", &backup,
       R"({"id":"b1","sha256_hash":"h","size_bytes":3,"version_tag":"v"})", false},
      {"history upload with vault", &backup_envelope,
       "{\"backup\":" + one + ",\"vault\":" + sum + "}", true},
      {"history upload without vault", &backup_envelope, "{\"backup\":" + one + "}", true},
      {"history upload, vault null", &backup_envelope, "{\"backup\":" + one + ",\"vault\":null}",
       true},
      {"history upload without backup", &backup_envelope, "{\"vault\":" + sum + "}", false},
      {"history upload, backup null", &backup_envelope, R"({"backup":null})", false},
      {"history upload, broken vault", &backup_envelope,
       "{\"backup\":" + one + R"(,"vault":{"sha256_hash":"h"}})", false},
      {"history list", &backup_list, "{\"backups\":[" + one + "," + one + "]}", true},
      {"history list, empty", &backup_list, R"({"backups":[]})", true},
      {"history list, missing", &backup_list, "{}", false},
      {"history list, element an array", &backup_list, R"({"backups":[["b1","h",3,"v","c"]]})",
       false},
      {"history list, null", &backup_list, R"({"backups":null})", false},
      {"deleted", &deleted, R"({"deleted":3})", true},
      {"deleted 3.0", &deleted, R"({"deleted":3.0})", false},
      {"deleted missing", &deleted, R"({"kept":3})", false},
      {"remote vault", &remote_vault, rv, true},
      {"remote vault without updated_at", &remote_vault,
       R"({"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":3,"version_tag":"t"})",
       false},
      {"remote vault list", &remote_list, "{\"vaults\":[" + rv + "]}", true},
      {"remote vault list, missing", &remote_list, R"({"other":[]})", false},
      {"remote vault list, size 1.0 inside", &remote_list,
       R"({"vaults":[{"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":1.0,"version_tag":"t","updated_at":"u"}]})",
       false},
      {"error body", &error_body, R"({"error":"sync_conflict","current_schema":1})", true},
      {"error body, empty", &error_body, "{}", true},
      {"error body, schema null", &error_body, R"({"error":"x","current_schema":null})", true},
      {"error body, negative schema", &error_body, R"({"current_schema":-1})", false},
      {"error body, error a number", &error_body, R"({"error":5})", false},
      {"error body, not JSON", &error_body, "Bad Gateway", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.read)(c.text), c.accepted) << c.name;
}

TEST(SyncAnswers, ValuesReadAndWritten) {
  auto download = ServerEncryptedVaultDownload::from_json_bytes(
      R"({"ciphertext_base64":"YQ==","sha256_hash":"h","size_bytes":1,"version_tag":"v"})");
  ASSERT_TRUE(download);
  // A missing updated_at is read as empty text, so callers cannot tell it from one sent empty.
  EXPECT_EQ(download->updated_at, "");
  EXPECT_EQ(download->size_bytes, 1);

  // The keys arrive in reverse and must come out in the fixed order below, so reading does not
  // depend on order but writing does.
  auto envelope = ServerBackupEnvelope::from_json_bytes(
      R"({"vault":null,"backup":{"created_at":"c","version_tag":"v","size_bytes":3,"sha256_hash":"h","id":"b1"}})");
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(envelope->vault.has_value());
  std::string written;
  envelope->backup.write_json(written);
  EXPECT_EQ(written,
            R"({"id":"b1","sha256_hash":"h","size_bytes":3,"version_tag":"v","created_at":"c"})");

  // Vault z comes before b here, and its keys are shuffled; the list must keep the order received
  // instead of sorting by id.
  auto list = RemoteVaultListEnvelope::from_json_bytes(
      R"({"vaults":[{"updated_at":"u2","version_tag":"t2","size_bytes":2,"sha256_hash":"h2","vault_id":"z","account_id":"a"},)"
      R"({"account_id":"a","vault_id":"b","sha256_hash":"h1","size_bytes":1,"version_tag":"t1","updated_at":"u1"}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->vaults.size(), 2u);
  EXPECT_EQ(list->vaults[0].vault_id, "z") << "the service's order";
  written.clear();
  list->vaults[0].write_json(written);
  EXPECT_EQ(
      written,
      R"({"account_id":"a","vault_id":"z","sha256_hash":"h2","size_bytes":2,"version_tag":"t2","updated_at":"u2"})");

  // Both fields are optional, so a body with only a schema is accepted and leaves the error text
  // empty.
  auto error = ServerSyncErrorEnvelope::from_json_bytes(R"({"current_schema":2})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "");
  EXPECT_EQ(error->current_schema, 2u);
}

TEST(SyncDownloads, DecodeChecksBase64AndDigest) {
  const std::string sealed = "sealed vault bytes!";  // 19 bytes: one "=" of padding
  const std::string encoded = base64_encode_public(as_bytes(sealed));
  const std::string digest = sha256_hex(sealed);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All trailing "=" are removed, leaving text whose length is no longer a multiple of four.
  std::string unpadded = encoded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  struct Case {
    const char* name;
    std::string ciphertext;
    std::string hash;
    const char* error;  // null: decoded
  };
  // White space is trimmed around the base64 but refused inside it, and the digest is not trimmed
  // at all. Digest case is ignored. In "YR==" the R carries a set bit beyond the single byte "a",
  // whose proper form is "YQ=="; the row gives the true digest of "a", so only the base64 check
  // can refuse it. "-_-_" has a valid length and fails on its alphabet alone.
  const Case cases[] = {
      {"as sent", encoded, digest, nullptr},
      {"uppercase digest", encoded, upper, nullptr},
      {"white space around the base64", " \n" + encoded + "\r\n\t", digest, nullptr},
      {"digest with a trailing space", encoded, digest + " ",
       "服务器密文 hash 校验失败，已拒绝覆盖"},
      {"digest of other bytes", encoded, sha256_hex(std::string_view("other")),
       "服务器密文 hash 校验失败，已拒绝覆盖"},
      {"empty digest", encoded, "", "服务器密文 hash 校验失败，已拒绝覆盖"},
      {"missing padding", unpadded, digest, "服务器返回的密文不是有效 base64"},
      {"inner space", encoded.substr(0, 4) + " " + encoded.substr(4), digest,
       "服务器返回的密文不是有效 base64"},
      {"url-safe alphabet", "-_-_", digest, "服务器返回的密文不是有效 base64"},
      {"leftover bits", "YR==", sha256_hex(std::string_view("a")),
       "服务器返回的密文不是有效 base64"},
  };
  for (const auto& c : cases) {
    // Only the two fields the decoder is tested on are filled in; size_bytes is left alone, and
    // decoding succeeds all the same.
    ServerEncryptedVaultDownload download;
    download.ciphertext_base64 = c.ciphertext;
    download.sha256_hash = c.hash;
    auto decoded = decode_server_ciphertext(download);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), c.error) << c.name;
      // A failed result holds no bytes, so the row must end before the checks on the decoded
      // value.
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), sealed) << c.name;
    EXPECT_EQ(decoded->sha256_hex, digest) << c.name << ": always lowercase";
  }
}

// GoogleTest builds a new fixture object for each test, so every test gets its own server, and
// answers and recorded requests do not carry over from one to the next.
class SyncMessagesTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it has to be called by hand; dir_ and the vault
    // helpers come from the base fixture.
    SessionTest::SetUp();
    // A server that did not start would make the failure tests see transport errors, so the test
    // stops here instead.
    ASSERT_TRUE(server_.started());
  }

  HttpStandIn server_;
};

TEST_F(SyncMessagesTest, VaultFileDigest) {
  const auto path = dir_ / "vault.enc";
  testing::write_file(path, "file bytes");
  EXPECT_EQ(*read_vault_file_sha256(path), sha256_hex(std::string_view("file bytes")));
  // A directory exists but cannot be read as a file, and it must give the same error as a missing
  // path, not the digest of nothing.
  for (const auto& unreadable : {dir_ / "missing.enc", dir_}) {
    auto digest = read_vault_file_sha256(unreadable);
    ASSERT_FALSE(digest) << unreadable;
    EXPECT_EQ(digest.error(), "无法读取加密保险箱文件");
  }
}

TEST_F(SyncMessagesTest, DownloadLargerThanTheDefaultAnswerLimit) {
  // 1536 KiB is 1,572,864 bytes, which base64 turns into 2,097,152 characters, so the text grows
  // by a third on its way through the answer.
  std::string sealed(1536 * 1024, '\0');
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, so bytes lost
  // or shifted in a block would change the digest that decoding compares.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<char>(i * 31 + 7);
  server_.answer({.status = 200, .body = download_answer(sealed)});
  auto download = fetch_server_vault(stand_in_settings(server_), "123456");
  ASSERT_TRUE(download) << download.error();
  // Guards the test itself: if the default limit were raised above this size, the download would
  // no longer show that vault fetches use a larger one.
  EXPECT_GT(download->ciphertext_base64.size(), platform::kMaxHttpAnswerBytes);
  auto decoded = decode_server_ciphertext(*download);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bytes.size(), sealed.size());
}

TEST_F(SyncMessagesTest, HistoryUploadRequestAndAnswer) {
  server_.answer({.status = 200,
                  .body = R"({"backup":{"id":"b1","sha256_hash":"h","size_bytes":3,)"
                          R"("version_tag":"v","created_at":"c"}})"});
  auto settings = stand_in_settings(server_);
  // The code argument below is empty, so the backup token is the only credential this request can
  // carry.
  settings.backup_upload_token = "v2.d-1.b";
  const std::string sealed = "sealed";
  auto envelope = post_remote_backup(settings, "", upload_content(sealed));
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->backup.id, "b1");
  EXPECT_FALSE(envelope->vault.has_value());

  const auto requests = server_.requests();
  // Stops the test if the count is wrong, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/sync/vaults/acct-1/vault-1/backups");
  EXPECT_EQ(sent_header(requests[0], "x-backup-token"), "v2.d-1.b");
  EXPECT_EQ(sent_header(requests[0], "content-type"), "application/json");
  // The body is built at the time of sending; the test clock stands still.
  ServerSyncUploadBody expected = ServerSyncUploadBody::make(upload_content(sealed), now_rfc3339());
  EXPECT_EQ(requests[0].body, expected.write_json());
  // The key must be absent, not null: a history upload makes no statement about the generation it
  // replaces.
  EXPECT_EQ(requests[0].body.find("expected_previous_generation"), std::string::npos);
}

TEST_F(SyncMessagesTest, HistoryUploadFailures) {
  struct Case {
    const char* name;
    HttpStandIn::Answer answer;
    std::uint32_t schema;
    const char* error;
  };
  // The two upgrade rows send the same answer and differ only in the schema sent: 1 is news to a
  // client on 0, but not to one on 1, which gets the general text. The last two rows have a
  // success status with a body that cannot be used, and they get a message of their own, distinct
  // from a refused upload.
  const Case cases[] = {
      {"conflict",
       {.status = 409, .body = R"({"error":"sync_conflict"})"},
       1,
       "server_sync_cas_conflict"},
      {"upgrade, sent with schema 0",
       {.status = 409, .body = R"({"error":"sync_schema_upgrade_required","current_schema":1})"},
       0,
       "sync_schema_upgrade_required"},
      {"upgrade, sent with schema 1",
       {.status = 409, .body = R"({"error":"sync_schema_upgrade_required","current_schema":1})"},
       1,
       "自有服务器备份上传失败"},
      {"rollout",
       {.status = 426, .body = R"({"error":"sync_schema_v1_rollout_not_enabled"})"},
       1,
       "sync_schema_v1_rollout_not_enabled"},
      {"frozen",
       {.status = 423, .body = R"({"error":"sync_write_frozen"})"},
       1,
       "sync_write_frozen"},
      {"service down", {.status = 500, .body = "oops"}, 1, "自有服务器备份上传失败"},
      {"unreadable answer",
       {.status = 200, .body = "{\"backup\":"},
       1,
       "自有服务器备份上传响应不可用"},
      {"answer without backup", {.status = 201, .body = "{}"}, 1, "自有服务器备份上传响应不可用"},
  };
  auto settings = stand_in_settings(server_);
  settings.backup_upload_token = "v2.d-1.b";
  for (const auto& c : cases) {
    server_.answer(c.answer);
    auto content = upload_content("sealed");
    // The schema goes into the content because the error mapping compares it with the one the
    // server names.
    content.sync_schema = c.schema;
    auto envelope = post_remote_backup(settings, "", content);
    ASSERT_FALSE(envelope) << c.name;
    EXPECT_EQ(envelope.error(), c.error) << c.name;
  }

  // The count is taken after the table so that the last check can show that neither of the next
  // two calls reached the server.
  const std::size_t sent = server_.requests().size();
  // With neither a token nor a code there is nothing to sign in with, so the user is asked for a
  // code.
  auto no_credential = stand_in_settings(server_);
  auto refused = post_remote_backup(no_credential, "", upload_content("sealed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请输入 Google Authenticator 6 位验证码");
  // A line break cannot be part of a header value, as it would end the header and start another.
  // The upload has to fail before sending and reports the general failure text.
  settings.backup_upload_token = "v2.d-1.b\nx: y";
  auto unsendable = post_remote_backup(settings, "", upload_content("sealed"));
  ASSERT_FALSE(unsendable);
  EXPECT_EQ(unsendable.error(), "自有服务器备份上传失败");
  EXPECT_EQ(server_.requests().size(), sent) << "nothing sent";
}

TEST_F(SyncMessagesTest, VaultUploadRequestAndAnswer) {
  // This one answer serves both uploads below.
  server_.answer(
      {.status = 200, .body = R"({"vault":{"sha256_hash":"h","size_bytes":6,"version_tag":"v"}})"});
  auto settings = stand_in_settings(server_);
  // A backup token belongs to history uploads. It is set here to show that a vault upload goes out
  // with the code and leaves the token's header off.
  settings.backup_upload_token = "ignored here";
  // nullopt says that the previous generation is unknown and is sent as null; the second upload
  // passes 8 and must send that number.
  auto unknown = post_server_vault(settings, "123456", upload_content("sealed"), std::nullopt,
                                   "2025-01-01T00:00:00Z");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->vault.size_bytes, 6);
  auto known = post_server_vault(settings, "123456", upload_content("sealed"), 8, "tag");
  ASSERT_TRUE(known);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kVaultPath);
  EXPECT_EQ(sent_header(requests[0], "x-totp-code"), "123456");
  EXPECT_EQ(sent_header(requests[0], "x-backup-token"), "<absent>");
  const auto keys = keys_in_order(requests[0].body);
  // Ten keys are the nine of a history upload plus expected_previous_generation, which a vault
  // upload always writes, as null if need be.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(requests[0].body.find("\"expected_previous_generation\":null,"), std::string::npos);
  // The closing brace in the search text shows that version_tag is the last key. The value is the
  // tag passed in, not the time of sending.
  EXPECT_NE(requests[0].body.find("\"version_tag\":\"2025-01-01T00:00:00Z\"}"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"expected_previous_generation\":8,"), std::string::npos);
}

TEST_F(SyncMessagesTest, VaultUploadFailures) {
  struct Case {
    const char* name;
    HttpStandIn::Answer answer;
    const char* error;
  };
  // The 403 row gets the general text even though the body names verification_failed, because the
  // upload mapping has no code for a bad credential. A success status without a vault is reported
  // as an unusable answer, although "backup" is an unknown key that would be skipped by itself.
  const Case cases[] = {
      {"conflict",
       {.status = 409, .body = R"({"error":"sync_conflict"})"},
       "server_sync_cas_conflict"},
      {"frozen", {.status = 423, .body = R"({"error":"sync_write_frozen"})"}, "sync_write_frozen"},
      {"bad code",
       {.status = 403, .body = R"({"error":"verification_failed"})"},
       "自有服务器上传失败，请检查网络和服务状态"},
      {"answer without vault",
       {.status = 200, .body = R"({"backup":null})"},
       "自有服务器上传响应不可用"},
  };
  auto settings = stand_in_settings(server_);
  for (const auto& c : cases) {
    server_.answer(c.answer);
    auto envelope = post_server_vault(settings, "123456", upload_content("s"), 1, "t");
    ASSERT_FALSE(envelope) << c.name;
    EXPECT_EQ(envelope.error(), c.error) << c.name;
  }
  auto no_code = post_server_vault(settings, "", upload_content("s"), 1, "t");
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error(), "请输入 Google Authenticator 6 位验证码");

  // Declared outside the block because the settings must outlive the server they point to.
  ServerSyncSettings gone_settings;
  {
    // The server is gone at the closing brace, so the uploads below find nobody listening at its
    // address. That gives a transport failure, whose text is shorter than the one for a refused
    // vault upload.
    HttpStandIn gone;
    gone_settings = stand_in_settings(gone);
  }
  auto transport = post_server_vault(gone_settings, "123456", upload_content("s"), 1, "t");
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error(), "自有服务器上传失败");
  // No backup token is set here, yet the result is the transport text and not the request for a
  // code, so a history upload also accepts a code as its credential.
  auto backup_transport = post_remote_backup(gone_settings, "123456", upload_content("s"));
  ASSERT_FALSE(backup_transport);
  EXPECT_EQ(backup_transport.error(), "自有服务器备份上传失败");
}

// The server copy proves a newer schema only when it opens with the vault's
// key and is no older. (Opening normalises a schema of 0 to 1, so a copy
// without stamps cannot be told apart here.)
TEST_F(SyncMessagesTest, SchemaUpgradeConfirmation) {
  UnlockedVault session = open_vault(dir_ / "vault.enc");
  // A copy, used both as the base for resealing and as the state the server's copy is compared
  // with.
  const VaultFile current = session.vault_file;
  // The next generation of the vault, sealed with its key.
  auto sealed_copy = [&](std::uint32_t schema) {
    // The data is copied so that changing the schema leaves the open session as it was.
    VaultData data = session.data;
    data.sync_metadata.schema_version = schema;
    std::string text;
    data.write_json(text);
    auto next = reseal_vault_file(text, current, session.vault_key);
    // The lambda returns a value, so it cannot use ASSERT, which returns nothing; on failure it
    // records the error and hands back empty text.
    EXPECT_TRUE(next);
    return next ? *next->write_json_pretty() : std::string();
  };
  const std::string upgraded = sealed_copy(1);
  // The sealed copy is one generation ahead of current, so against a vault five ahead it is four
  // behind and must be refused as older.
  VaultFile newer_current = current;
  newer_current.generation += 5;

  auto settings = stand_in_settings(server_);
  settings.device_sync_token = "v2.d-1.s";
  server_.answer({.status = 200, .body = download_answer(upgraded)});
  // The code is empty, so the download relies on the device token, which the header check below
  // confirms.
  auto confirmed = confirm_server_schema_upgrade(settings, current, session.vault_key, "");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->sha256_hex, sha256_hex(upgraded));
  EXPECT_EQ(confirmed->download.size_bytes, static_cast<std::int64_t>(upgraded.size()));
  EXPECT_NE(sent_header(server_.requests().back(), "x-device-sync-token"), "<absent>");

  struct Case {
    const char* name;
    HttpStandIn::Answer answer;
    const VaultFile* current;
  };
  // Wherever the check breaks off, in the request, the JSON, the digest, the vault file or the
  // generation, the caller sees one and the same error. The first row reuses the answer that was
  // just accepted and changes only the open vault, so age alone decides it; the digest row
  // likewise keeps good bytes and spoils only the hash.
  const Case refusals[] = {
      {"older than the open vault",
       {.status = 200, .body = download_answer(upgraded)},
       &newer_current},
      {"digest mismatch",
       {.status = 200, .body = download_answer(upgraded, sha256_hex(std::string_view("x")))},
       &current},
      {"not a vault file", {.status = 200, .body = download_answer("not a vault")}, &current},
      {"service down", {.status = 503}, &current},
      {"unreadable", {.status = 200, .body = "{"}, &current},
  };
  for (const auto& c : refusals) {
    server_.answer(c.answer);
    auto refused = confirm_server_schema_upgrade(settings, *c.current, session.vault_key, "");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "sync_schema_upgrade_confirmation_failed") << c.name;
  }

  SecretKey wrong;
  // The good answer has to be set again, because the last row left an unreadable one behind and
  // the failure would then say nothing about the key.
  server_.answer({.status = 200, .body = download_answer(upgraded)});
  auto wrong_key = confirm_server_schema_upgrade(settings, current, wrong, "");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "sync_schema_upgrade_confirmation_failed");
  // The good answer is still in place and the right key is back, so only the credential can cause
  // this refusal: with the token cleared, all that is left is the one-digit code.
  settings.device_sync_token.clear();
  auto no_credential = confirm_server_schema_upgrade(settings, current, session.vault_key, "1");
  ASSERT_FALSE(no_credential);
  EXPECT_EQ(no_credential.error(), "sync_schema_upgrade_confirmation_failed");
}

}  // namespace
}  // namespace quillmar

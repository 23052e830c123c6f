#include "sync_merge/save_steps.h"

#include <algorithm>

#include "common/json/reader.h"
#include "document/catalog.h"
#include "platform/secure_store.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/stamping.h"
#include "sync_support.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedStore;
using testing::st;

using testing::kNowMs;

// An open vault sealed on disk-free terms: a file header, its key and the document.
class RecordFieldVersionsTest : public testing::FixedClockTest {
 protected:
  void SetUp() override { reseal(); }

  static VaultData sample() {
    VaultData data;
    data.vault_id = "vault-under-test";
    Category category;
    category.id = "c1";
    category.name = "Web";
    data.categories.push_back(category);
    Record record;
    record.id = "r1";
    record.title = "Mail";
    record.fields = {{"password", "p1"}, {"username", "u"}};
    data.records.push_back(record);
    return data;
  }

  // Seals the current document as the last saved state.
  void reseal() {
    std::string text;
    vault_.data.write_json(text);
    auto sealed = create_local_vault_file(text, "pw", vault_.data.vault_id, "", testing::kTestKdf);
    ASSERT_TRUE(sealed);
    vault_.vault_file = sealed->file;
    vault_.vault_key = sealed->key;
  }

  // Seals the current document as a save does and keeps its layout, as the
  // save path's steps do.
  void reseal_keeping_layout() {
    SealedTextLayout layout;
    auto sealed = seal_session_vault(vault_, &layout);
    ASSERT_TRUE(sealed);
    vault_.vault_file = std::move(*sealed);
    remember_sealed_session_document(vault_, std::move(layout));
    ASSERT_TRUE(vault_.sealed_memo);
  }

  ScriptedStore store_;
  platform::ScopedSecureStore scoped_store_{store_};
  UnlockedVault vault_{.data = sample()};
};

TEST_F(RecordFieldVersionsTest, UnchangedSaveWritesNoStamp) {
  vault_.data.drafts.push_back(VaultDraft{.id = "d1"});
  vault_.data.server_sync.device_sync_token = "device-local";
  vault_.data.apple_sync.last_sync_at = "2026-01-01T00:00:00Z";
  vault_.data.updated_at = "2030-01-01T00:00:00Z";
  vault_.data.sync_metadata.logical_counter = 7;
  const SyncMetadata before = vault_.data.sync_metadata;
  ASSERT_TRUE(record_local_field_versions(vault_));
  EXPECT_EQ(vault_.data.sync_metadata, before);
}

TEST_F(RecordFieldVersionsTest, StampsAChangedFieldWithThisDevicesReplica) {
  vault_.data.sync_metadata.security_epoch = 0;
  vault_.data.records[0].fields["password"] = "p2";
  vault_.data.categories[0].name = "Sites";
  ASSERT_TRUE(record_local_field_versions(vault_));
  auto replica = sync_replica_id(vault_.data.vault_id);
  ASSERT_TRUE(replica);
  const SyncMetadata& m = vault_.data.sync_metadata;
  EXPECT_EQ(m.field_versions,
            (StampMap{{"/categories/c1/name", st(kNowMs, 1, *replica)},
                      {"/record_entities/r1/record/fields/password", st(kNowMs, 2, *replica)}}));
  EXPECT_EQ(m.security_epoch, 1u);
  EXPECT_EQ(m.logical_counter, 2u);

  // The next save compares with what was sealed after this one.
  reseal();
  ASSERT_TRUE(record_local_field_versions(vault_));
  EXPECT_EQ(vault_.data.sync_metadata.logical_counter, 2u);
}

TEST_F(RecordFieldVersionsTest, FailuresStampNothing) {
  struct Case {
    const char* name;
    void (*spoil)(UnlockedVault&, ScriptedStore&);
    const char* error;
  };
  const Case cases[] = {
      {"key does not open the header",
       [](UnlockedVault& v, ScriptedStore&) { v.vault_key.data()[0] ^= 1; },
       "vault_merge_previous_state_unavailable"},
      {"sealed text is not a document",
       [](UnlockedVault& v, ScriptedStore&) {
         auto sealed =
             create_local_vault_file("[1,", "pw", "vault-under-test", "", testing::kTestKdf);
         v.vault_file = sealed->file;
         v.vault_key = sealed->key;
       },
       "vault_merge_previous_state_unavailable"},
      {"a changed record's sealed text is no record",
       [](UnlockedVault& v, ScriptedStore&) {
         std::string text;
         v.data.write_json(text);
         text.replace(text.find("\"title\":\"Mail\""), 14, "\"title\":5");
         auto sealed =
             create_local_vault_file(text, "pw", "vault-under-test", "", testing::kTestKdf);
         v.vault_file = sealed->file;
         v.vault_key = sealed->key;
       },
       "vault_merge_previous_state_unavailable"},
      {"blank vault id", [](UnlockedVault& v, ScriptedStore&) { v.data.vault_id = " "; },
       "sync_replica_vault_id_required"},
      {"secure store unreadable", [](UnlockedVault&, ScriptedStore& s) { s.fail_reads = true; },
       "sync_replica_secure_store_failed"},
  };
  for (const auto& c : cases) {
    reseal();
    store_.fail_reads = false;
    vault_.data.categories[0].name = std::string("changed ") + c.name;
    c.spoil(vault_, store_);
    const SyncMetadata before = vault_.data.sync_metadata;
    auto s = record_local_field_versions(vault_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_EQ(vault_.data.sync_metadata, before) << c.name;
    vault_.data.vault_id = "vault-under-test";
  }
}

// A vault as a user's looks: Chinese text, a custom template, tags, a
// recycle bin, earlier stamps and tombstones, and enough records for the
// records list to be read on several threads.
VaultData lived_in_vault() {
  VaultData data;
  data.vault_id = "vault-under-test";
  data.updated_at = "2026-03-01T08:00:00Z";
  data.categories = {Category{.id = "c1", .name = "Web"}, Category{.id = "c2", .name = "银行"}};
  data.templates = system_templates();
  Template card;
  card.id = "t-card";
  card.name = "会员卡";
  card.fields = {TemplateField::make("number", "卡号", "text", true, false, {})};
  data.templates.push_back(card);
  const auto record = [](std::string id, std::string title) {
    Record r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.category_id = "c1";
    r.created_at = "2026-01-01T00:00:00Z";
    r.updated_at = "2026-02-01T00:00:00Z";
    r.fields = {{"password", "p-" + r.id}, {"username", "u-" + r.id}};
    return r;
  };
  Record mail = record("r1", "Mail");
  mail.tags = {"工作"};
  data.records.push_back(mail);
  Record bank = record("r2", "网上银行");
  bank.category_id = "c2";
  bank.fields["备注"] = "柜台密码另记";
  data.records.push_back(bank);
  for (int i = 0; i < 6000; ++i) {
    data.records.push_back(record("b" + std::to_string(10000 + i), "site " + std::to_string(i)));
  }
  RecycleBinEntry binned;
  binned.id = "x1";
  binned.record = record("x1", "旧账号");
  binned.deleted_at = "2026-02-10T00:00:00.000000001Z";
  binned.purge_at = "2026-03-12T00:00:00Z";
  data.recycle_bin.push_back(binned);
  data.sync_tombstones.push_back(SyncTombstone{"record", "gone", "2026-01-05T00:00:00Z"});
  data.sync_metadata.field_versions = {
      {"/record_entities/r1/record/title", testing::st(1, 4, "other")},
      {"/categories/c2/name", testing::st(2, 5, "other")}};
  data.sync_metadata.tombstones = {{"/record_entities/gone", testing::st(1, 3, "other")}};
  data.sync_metadata.logical_counter = 5;
  return data;
}

Record* find_record(VaultData& d, std::string_view id) {
  auto it = std::find_if(d.records.begin(), d.records.end(), [&](auto& r) { return r.id == id; });
  return it == d.records.end() ? nullptr : &*it;
}

// The stamps made against the sealed file's records as their texts are the
// stamps of the whole sealed document read and compared, edit by edit.
TEST_F(RecordFieldVersionsTest, RecordTextsStampAsTheWholeSealedDocument) {
  using Edit = void (*)(VaultData&);
  struct Case {
    const char* name;
    Edit edit;
  };
  const Case cases[] = {
      {"nothing changed", [](VaultData&) {}},
      {"a field changed",
       [](VaultData& d) { find_record(d, "r1")->fields["password"] = "新密码"; }},
      {"a field added", [](VaultData& d) { find_record(d, "r1")->fields["pin"] = "0000"; }},
      {"a field removed", [](VaultData& d) { find_record(d, "r2")->fields.erase("备注"); }},
      {"a Chinese title changed",
       [](VaultData& d) { find_record(d, "r2")->title = "网上银行（新卡）"; }},
      {"a field far into the list changed",
       [](VaultData& d) { find_record(d, "b15000")->fields["password"] = "x"; }},
      {"a record added",
       [](VaultData& d) {
         Record r;
         r.id = "new";
         r.title = "新记录";
         d.records.push_back(r);
       }},
      {"a record removed", [](VaultData& d) { d.records.erase(d.records.begin() + 1); }},
      {"a record moved to the bin",
       [](VaultData& d) {
         RecycleBinEntry entry;
         entry.id = "r1";
         entry.record = *find_record(d, "r1");
         entry.deleted_at = "2026-03-02T00:00:00.000000001Z";
         entry.purge_at = "2026-04-01T00:00:00Z";
         d.recycle_bin.push_back(entry);
         d.records.erase(d.records.begin());
       }},
      {"a record restored from the bin",
       [](VaultData& d) {
         d.records.push_back(d.recycle_bin[0].record);
         d.recycle_bin.clear();
       }},
      {"a record's category and template changed",
       [](VaultData& d) {
         find_record(d, "r1")->category_id = "c2";
         find_record(d, "r1")->template_id = "t-card";
       }},
      {"categories renamed, added and removed",
       [](VaultData& d) {
         d.categories[0].name = "网站";
         d.categories.erase(d.categories.begin() + 1);
         d.categories.push_back(Category{.id = "c3", .name = "家庭"});
       }},
      {"a template's field changed",
       [](VaultData& d) { d.templates.back().fields[0].label = "会员号"; }},
      {"tags changed",
       [](VaultData& d) {
         find_record(d, "r1")->tags = {"家庭", "工作"};
         find_record(d, "r2")->tags = {"银行"};
       }},
      {"the records reordered",
       [](VaultData& d) { std::reverse(d.records.begin(), d.records.end()); }},
      {"an edit dated before the sealed one",
       [](VaultData& d) {
         find_record(d, "r1")->updated_at = "2020-01-01T00:00:00Z";
         find_record(d, "r1")->title = "Mail (old clock)";
       }},
      {"a record's id changed",
       [](VaultData& d) { find_record(d, "b10001")->id = "b10001-moved"; }},
      {"a live record beside a bin entry of its id",
       [](VaultData& d) {
         Record again = d.recycle_bin[0].record;
         again.title = "回来了";
         d.records.push_back(again);
       }},
  };
  auto replica = sync_replica_id("vault-under-test");
  ASSERT_TRUE(replica);
  // From the file's record texts, and from the layout a save keeps (the
  // changed records and the rest read from the held ciphertext alone).
  for (const bool kept : {false, true}) {
    for (const Case& c : cases) {
      vault_.data = lived_in_vault();
      vault_.sealed_memo.reset();
      if (kept) {
        reseal_keeping_layout();
      } else {
        reseal();
      }
      auto plaintext = decrypt_vault_file(vault_.vault_file, vault_.vault_key);
      ASSERT_TRUE(plaintext);
      auto whole = json::read_whole_text<VaultData>(plaintext->view());
      ASSERT_TRUE(whole);
      c.edit(vault_.data);
      VaultData want = vault_.data;
      stamp_vault_changes(*whole, want, *replica);

      ASSERT_TRUE(record_local_field_versions(vault_)) << c.name << " kept " << kept;
      EXPECT_EQ(vault_.data.sync_metadata, want.sync_metadata) << c.name << " kept " << kept;
      EXPECT_TRUE(vault_.data == want) << c.name << " kept " << kept;
      EXPECT_EQ(vault_.sealed_memo, nullptr);
    }
  }
}

// Records whose ids are shared (two live records of one id with different
// times, a live record beside a bin entry and a tombstone of its id) take
// part in the stamps and raised times even when written as they were: with
// the layout kept, each edit below stamps and raises exactly as comparing
// the whole sealed document does.
TEST_F(RecordFieldVersionsTest, AKeptLayoutStampsSharedIdsAsTheWholeDocument) {
  const auto base = [] {
    VaultData data = lived_in_vault();
    Record twin = data.records[1];
    twin.title = "网上银行 (copy)";
    twin.updated_at = "2026-02-20T00:00:00Z";
    data.records.push_back(twin);
    Record back = data.recycle_bin[0].record;
    back.updated_at = "2026-02-15T00:00:00Z";
    data.records.push_back(back);
    Record again = data.records[3];
    again.id = "gone";
    data.records.push_back(again);
    return data;
  };
  using Edit = void (*)(VaultData&);
  const Edit edits[] = {
      [](VaultData& d) { d.records[5].fields["password"] = "changed"; },
      [](VaultData& d) { d.records[1].fields["password"] = "changed"; },
      [](VaultData& d) { d.recycle_bin[0].deleted_at = "2026-02-01T00:00:00Z"; },
      [](VaultData& d) { d.sync_tombstones[0].deleted_at = "2026-01-01T00:00:00Z"; },
      [](VaultData& d) { d.records.back().title = "回来了"; },
  };
  auto replica = sync_replica_id("vault-under-test");
  ASSERT_TRUE(replica);
  for (std::size_t e = 0; e < std::size(edits); ++e) {
    vault_.data = base();
    reseal_keeping_layout();
    auto plaintext = decrypt_vault_file(vault_.vault_file, vault_.vault_key);
    ASSERT_TRUE(plaintext);
    auto whole = json::read_whole_text<VaultData>(plaintext->view());
    ASSERT_TRUE(whole);
    edits[e](vault_.data);
    VaultData want = vault_.data;
    stamp_vault_changes(*whole, want, *replica);
    ASSERT_TRUE(record_local_field_versions(vault_)) << e;
    EXPECT_EQ(vault_.data.sync_metadata, want.sync_metadata) << e;
    EXPECT_TRUE(vault_.data == want) << e;
  }
}

// With the layout kept, a save's stamps read from the held ciphertext only
// the document's rest and the records that changed: a record left as it was
// is never decrypted (here its ciphertext is spoiled, which reading the whole
// file would refuse), and the edit is stamped all the same.
TEST_F(RecordFieldVersionsTest, AKeptLayoutReadsOnlyWhatChanged) {
  for (int i = 0; i < 50; ++i) {
    Record record = vault_.data.records[0];
    record.id = "r-" + std::to_string(i);
    record.fields["password"] = "secret number " + std::to_string(i) + std::string(100, 'x');
    vault_.data.records.push_back(record);
  }
  reseal_keeping_layout();
  // A character in the middle of record 20's ciphertext, inside whole base64
  // groups of it.
  SealedTextLayout layout;
  std::string text;
  write_portable_vault_json(text, vault_.data, &layout);
  // Noting the places writes the text as it is written without them.
  std::string plain;
  write_portable_vault_json(plain, vault_.data);
  EXPECT_EQ(text, plain);
  ASSERT_EQ(layout.records.size(), vault_.data.records.size());
  EXPECT_EQ(text.substr(layout.records_begin, layout.records_end - layout.records_begin).front(),
            '[');
  for (std::size_t k = 0; k < layout.records.size(); ++k) {
    std::string one;
    json_write(one, vault_.data.records[k]);
    ASSERT_EQ(text.substr(layout.records[k].offset, layout.records[k].size), one) << k;
  }
  const SealedRecordSpan& untouched = layout.records[20];
  std::string& sealed = vault_.vault_file.data_ciphertext;
  const std::size_t at = (untouched.offset + untouched.size / 2) / 3 * 4;
  sealed[at] = sealed[at] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(decrypt_vault_file(vault_.vault_file, vault_.vault_key));

  vault_.data.records[40].fields["password"] = "changed";
  ASSERT_TRUE(record_local_field_versions(vault_));
  const StampMap& stamps = vault_.data.sync_metadata.field_versions;
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps.begin()->first, "/record_entities/r-39/record/fields/password");
}

// This library's steps as the save path's steps; the sealed document is
// kept for the next save only when `keep`.
struct MergeSaveSteps : SaveSteps {
  explicit MergeSaveSteps(bool keep) : keep(keep) {}
  Status record_local_field_versions(UnlockedVault& vault) const override {
    return quillmar::record_local_field_versions(vault);
  }
  void after_seal(UnlockedVault& vault, SealedTextLayout&& layout) const override {
    if (keep) remember_sealed_session_document(vault, std::move(layout));
  }
  bool keep;
};

using SavePathTest = testing::SessionTest;

TEST_F(SavePathTest, StampsEachChangeOnce) {
  VaultData data = sample_data();
  data.categories.push_back(Category{.id = "c", .name = "A"});
  const fs::path path = dir_ / "vault.enc";
  UnlockedVault vault = open_vault(path, data);
  const MergeSaveSteps steps(false);
  vault.save_steps = &steps;

  ASSERT_TRUE(save_session(vault));
  EXPECT_TRUE(vault.data.sync_metadata.field_versions.empty());

  vault.data.categories[0].name = "B";
  ASSERT_TRUE(save_session(vault));
  const SyncMetadata after_change = vault.data.sync_metadata;
  ASSERT_EQ(after_change.field_versions.size(), 1u);
  EXPECT_EQ(after_change.field_versions.begin()->first, "/categories/c/name");

  // Saved once, stamped once; the stamps travel in the sealed file.
  ASSERT_TRUE(save_session(vault));
  EXPECT_EQ(vault.data.sync_metadata, after_change);
  EXPECT_EQ(data_on_disk(path, vault.vault_key).sync_metadata, after_change);
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Saves with and without the kept sealed document stamp alike.
class SealedMemoTest : public testing::SessionTest {
 protected:
  static VaultData start() {
    VaultData data = sample_data();
    data.categories.push_back(Category{.id = "c", .name = "A"});
    for (const char* id : {"r1", "r2", "r3"}) {
      Record r;
      r.id = id;
      r.title = id;
      r.fields = {{"password", "p"}, {"url", "https://a.test"}};
      data.records.push_back(r);
    }
    return data;
  }
};

TEST_F(SealedMemoTest, KeptDocumentStampsAsTheSealedFileWould) {
  using Edit = void (*)(VaultData&);
  const Edit edits[] = {
      [](VaultData& d) { d.records[0].fields["password"] = "q"; },
      [](VaultData& d) { d.records.erase(d.records.begin() + 1); },
      [](VaultData& d) { d.categories[0].name = "B"; },
      [](VaultData& d) { d.backup_settings.local.last_backup_at = "2025-01-02T00:00:00Z"; },
      [](VaultData& d) { d.server_sync.remote_hash = "device-local only"; },
      [](VaultData& d) { d.records[0].tags.push_back("t"); },
  };
  std::vector<SyncMetadata> stamps[2];
  for (bool keep : {false, true}) {
    const MergeSaveSteps steps(keep);
    UnlockedVault vault = open_vault(dir_ / (keep ? "kept.enc" : "read.enc"), start());
    vault.save_steps = &steps;
    for (Edit edit : edits) {
      edit(vault.data);
      ASSERT_TRUE(save_session(vault));
      EXPECT_EQ(vault.sealed_memo != nullptr, keep);
      stamps[keep].push_back(vault.data.sync_metadata);
    }
  }
  ASSERT_EQ(stamps[0].size(), std::size(edits));
  EXPECT_EQ(stamps[0], stamps[1]);
  // password, category name, backup time, tags and the added tag; the
  // removed record's tombstone.
  EXPECT_EQ(stamps[1].back().field_versions.size(), 5u);
  EXPECT_EQ(stamps[1].back().tombstones.size(), 1u);
}

TEST_F(SealedMemoTest, AKeptDocumentOfAnotherFileIsNotUsed) {
  const MergeSaveSteps steps(true);
  const fs::path path = dir_ / "vault.enc";
  UnlockedVault vault = open_vault(path, start());
  vault.save_steps = &steps;
  ASSERT_TRUE(save_session(vault));
  ASSERT_TRUE(vault.sealed_memo);

  // Another file takes the session's place (as installing a downloaded
  // version does) with a changed title: stamping compares with that file.
  VaultData installed_data = vault.data;
  installed_data.records[2].title = "from elsewhere";
  UnlockedVault other = open_vault(dir_ / "other.enc", installed_data);
  vault.vault_file = other.vault_file;
  vault.vault_key = other.vault_key;
  ASSERT_TRUE(record_local_field_versions(vault));
  ASSERT_EQ(vault.data.sync_metadata.field_versions.size(), 1u);
  EXPECT_EQ(vault.data.sync_metadata.field_versions.begin()->first,
            "/record_entities/r3/record/title");
}

}  // namespace
}  // namespace quillmar

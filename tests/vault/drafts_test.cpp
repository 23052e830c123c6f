// The draft commands and the device-local drafts item.
#include "vault/drafts.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/hash.h"
#include "record_command_support.h"
#include "vault/record_views.h"

namespace quillmar::testing {
namespace {

class Drafts : public RecordCommandTest {
 protected:
  // Builds the key by hand from the prefix and the hash of the vault id, so that local_drafts_key
  // is checked against a separate construction. A change to either part would leave stored drafts
  // unreachable under their old key.
  std::string item_key() const {
    return "macos-local-drafts:" + sha256_hex(std::string_view("vault-under-test"));
  }
  // Empty when the store holds no item, which the tests keep apart from an item holding an empty
  // list.
  std::optional<std::string> item() { return store_.text(item_key()); }

  // A draft that passes every check of save_draft. Its id is left unset, so a save treats it as
  // new.
  VaultDraft new_draft(std::string title = "Draft") {
    VaultDraft draft;
    draft.category_id = category_;
    draft.template_id = "tpl";
    draft.title = std::move(title);
    draft.fields = {{"password", "p"}};
    return draft;
  }

  // A draft of rec-1 equal to it up to trimming and blank tags.
  VaultDraft edit_of_record() {
    VaultDraft draft;
    draft.source_record_id = "rec-1";
    draft.category_id = record().category_id;
    draft.template_id = record().template_id;
    draft.title = "  Box ";
    draft.fields = record().fields;
    draft.tags = {" "};
    return draft;
  }

  // Renders a list the way the stored item should look, for byte-for-byte comparison. write_json
  // appends to out, so a size above 1 means something already follows the opening bracket and a
  // comma is due.
  static std::string json_of(const std::vector<VaultDraft>& drafts) {
    std::string out = "[";
    for (const auto& d : drafts) {
      if (out.size() > 1) out += ",";
      d.write_json(out);
    }
    return out + "]";
  }
};

// The rows show the order of the checks: content, category, template, project, source record.
// Several rows also break a later check, so the error returned proves which one ran first.
TEST_F(Drafts, SaveRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(VaultDraft&)> change;
    const char* error;
  } cases[] = {
      {"blank content before unknown ids",
       [](VaultDraft& d) {
         // A tag and the favourite flag are no content: with the title and the only field blank,
         // the draft is refused despite both.
         d.title = "   ";
         d.fields = {{"note", "  "}};
         d.tags = {"tag"};
         d.favorite = true;
         d.category_id = "nope";
       },
       "空白内容不会保存到未完成记录"},
      {"unknown category",
       [](VaultDraft& d) {
         d.category_id = "nope";
         d.template_id = "nope";
       },
       "类目不存在"},
      {"empty category id", [](VaultDraft& d) { d.category_id.clear(); }, "类目不存在"},
      {"unknown template",
       [](VaultDraft& d) {
         d.template_id = "nope";
         d.project_id = "nope";
       },
       "模板不存在"},
      {"unknown project",
       [](VaultDraft& d) {
         d.project_id = "nope";
         d.source_record_id = "nope";
       },
       "项目不存在"},
      {"unknown source record", [](VaultDraft& d) { d.source_record_id = "nope"; }, "原记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh valid draft, so changes do not pile up.
    VaultDraft draft = new_draft();
    c.change(draft);
    EXPECT_EQ(save_draft(slot_, draft).error(), c.error);
  }
  // No refusal may leave a trace, neither in the open vault nor in the store.
  EXPECT_TRUE(data().drafts.empty());
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(Drafts, SaveStampsPlacesAndStoresTheWholeList) {
  VaultDraft untitled = new_draft("");  // one non-blank field is content
  auto first = save_draft(slot_, untitled);
  ASSERT_TRUE(first) << first.error();
  // The caller's copy did not receive the new id, so saving it again adds a second draft instead
  // of replacing the first.
  auto second = save_draft(slot_, untitled);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->created_at, kRecordNow);
  EXPECT_EQ(first->updated_at, kRecordNow);
  EXPECT_EQ(first->fields.at("password"), "p");  // answered unmasked

  // Saved again: replaced in place, created_at kept.
  clock_.advance(std::chrono::seconds(60));
  // Starts from the answered draft, which carries the id given by the first save; that id is what
  // makes the next save a replacement.
  VaultDraft again = *first;
  again.title = "  spaced  ";
  again.tags = {" a ", ""};
  ASSERT_TRUE(save_draft(slot_, again));
  ASSERT_EQ(data().drafts.size(), 2u);
  EXPECT_EQ(data().drafts[0].id, first->id);
  // Title and tags are stored as typed, blank tag included. Trimming matters only when deciding
  // whether there is content or a change.
  EXPECT_EQ(data().drafts[0].title, "  spaced  ");
  EXPECT_EQ(data().drafts[0].tags, (std::vector<std::string>{" a ", ""}));
  EXPECT_EQ(data().drafts[0].created_at, kRecordNow);
  // The clock moved by 60 seconds, so updated_at advances by one minute while created_at above
  // stays.
  EXPECT_EQ(data().drafts[0].updated_at, "2025-03-04T05:07:07Z");
  // The item holds the complete list in memory order, not just the draft saved last.
  EXPECT_EQ(item(), json_of(data().drafts));

  // An id of spaces is kept as it came; created_at is not stamped for it.
  VaultDraft spaced = new_draft();
  spaced.id = "  ";
  auto kept = save_draft(slot_, spaced);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "  ");
  EXPECT_EQ(kept->created_at, "");

  // Drafts never save the vault file.
  EXPECT_TRUE(on_disk().drafts.empty());
}

TEST_F(Drafts, AnUnchangedEditDropsTheRecordsDrafts) {
  VaultDraft changed = edit_of_record();
  // One additional field is enough of a difference for the edit to be kept.
  changed.fields["note"] = "new";
  ASSERT_TRUE(save_draft(slot_, changed));
  // This draft has no source record, so it must survive when the drafts of rec-1 are dropped.
  VaultDraft other = new_draft();
  ASSERT_TRUE(save_draft(slot_, other));
  ASSERT_EQ(data().drafts.size(), 2u);

  // The call returns an error and still changes state: the draft saved earlier for rec-1 is
  // removed from memory and from the item. A caller must not read this error as "nothing
  // happened".
  EXPECT_EQ(save_draft(slot_, edit_of_record()).error(), "内容与原记录一致，不保存未完成记录");
  ASSERT_EQ(data().drafts.size(), 1u);
  EXPECT_EQ(data().drafts[0].source_record_id, "");
  EXPECT_EQ(item(), json_of(data().drafts));

  // Reminder options make it an edit.
  VaultDraft with_options = edit_of_record();
  // Default options suffice; what counts is that the reminder is present, not what it says.
  with_options.reminder = ReminderInput{};
  EXPECT_TRUE(save_draft(slot_, with_options));

  // Nothing to drop: refused without touching the store.
  data().drafts.clear();
  // With writes failing, an attempted write would surface as a store error. Getting the
  // unchanged-content text shows that none was attempted.
  store_.fail_writes = true;
  EXPECT_EQ(save_draft(slot_, edit_of_record()).error(), "内容与原记录一致，不保存未完成记录");
}

TEST_F(Drafts, DeleteClearAndGet) {
  VaultDraft a = new_draft("a");
  a.id = "d1";
  VaultDraft b = new_draft("b");
  b.id = "d2";
  VaultDraft c = new_draft("c");
  c.id = "d1";
  // Two drafts share the id d1 on purpose. The list is set in memory only, so the item first
  // appears when a delete stores what is left.
  data().drafts = {a, b, c};

  // Ids are matched with case, so "D1" finds nothing.
  EXPECT_EQ(get_draft_for_edit(slot_, "D1").error(), "未完成记录不存在");
  // With a duplicate id, the first draft in the list is the one returned.
  EXPECT_EQ(get_draft_for_edit(slot_, "d1")->title, "a");
  EXPECT_EQ(delete_draft(slot_, "nope").error(), "未完成记录不存在");

  ASSERT_TRUE(delete_draft(slot_, "d1"));
  // Deleting removes every draft with the id, not only the first: a and c both go, which leaves
  // one of three.
  ASSERT_EQ(data().drafts.size(), 1u);
  EXPECT_EQ(item(), json_of(data().drafts));
  ASSERT_TRUE(delete_draft(slot_, "d2"));
  EXPECT_EQ(item(), std::nullopt);  // the last one deletes the item

  ASSERT_TRUE(clear_drafts(slot_));  // nothing to clear still succeeds
  data().drafts = {a};
  // Fills the store as well as memory, so that clear_drafts has something to remove in both
  // places.
  ASSERT_TRUE(store_local_drafts("vault-under-test", data().drafts));
  ASSERT_TRUE(clear_drafts(slot_));
  EXPECT_TRUE(data().drafts.empty());
  EXPECT_EQ(item(), std::nullopt);
}

TEST_F(Drafts, StoreAndReadTheItem) {
  EXPECT_EQ(local_drafts_key("vault-under-test"), item_key());
  // A blank vault id is refused before anything is stored, with a code of its own.
  EXPECT_EQ(store_local_drafts(" \t", {new_draft()}).error(), "local_drafts_vault_id_required");
  // A missing item is a success without a value, not an error; load_local_drafts needs that
  // difference to recognise a device's first unlock.
  EXPECT_EQ(read_local_drafts("vault-under-test")->has_value(), false);

  VaultDraft d = new_draft();
  d.id = "d1";
  // The times are set by hand because storing does not stamp them; only save_draft does.
  d.created_at = "2025-01-01T00:00:00Z";
  d.updated_at = d.created_at;
  ASSERT_TRUE(store_local_drafts("vault-under-test", {d}));
  // Pins key order and defaults of the stored form. An absent reminder is written as null, whereas
  // an absent base does not appear at all.
  EXPECT_EQ(
      item(),
      R"([{"id":"d1","source_record_id":"","category_id":")" + category_ +
          R"(","template_id":"tpl","project_id":"","title":"Draft","fields":{"password":"p"},)"
          R"("favorite":false,"tags":[],"reminder_enabled":false,"reminder":null,)"
          R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"}])");
  auto read = read_local_drafts("vault-under-test");
  // Two levels are checked: the read succeeded, and an item was there.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, std::vector<VaultDraft>{d});

  store_.fail_writes = true;
  EXPECT_EQ(store_local_drafts("vault-under-test", {d}).error(),
            "local_drafts_secure_store_failed");
  store_.fail_reads = true;
  EXPECT_EQ(read_local_drafts("vault-under-test").error(), "local_drafts_secure_store_failed");
  // Reads must work again here. A failed read and a malformed item give the same error, so
  // otherwise the rows below would pass without their content being looked at.
  store_.fail_reads = false;
  // The three cases are an object instead of a list, text after the list, and an id of the wrong
  // type. One bad draft fails the whole item.
  for (const char* bad : {"{}", "[] ,", "[{\"id\":1}]"}) {
    store_.put(item_key(), bad);
    EXPECT_EQ(read_local_drafts("vault-under-test").error(), "local_drafts_secure_store_failed")
        << bad;
  }
}

TEST_F(Drafts, LoadingAtUnlock) {
  VaultDraft from_file = new_draft("from file");
  from_file.id = "f";
  VaultDraft local = new_draft("local");
  local.id = "l";

  // First unlock on this device: the file's drafts move into a new item.
  data().drafts = {from_file};
  // With no item present, the file's drafts stay in memory and are also written to the store.
  ASSERT_TRUE(load_local_drafts(data()));
  EXPECT_EQ(data().drafts, std::vector<VaultDraft>{from_file});
  EXPECT_EQ(item(), json_of({from_file}));

  // A device with its own item ignores the file's drafts.
  ASSERT_TRUE(store_local_drafts("vault-under-test", {local}));
  data().drafts = {from_file};
  ASSERT_TRUE(load_local_drafts(data()));
  EXPECT_EQ(data().drafts, std::vector<VaultDraft>{local});

  store_.put(item_key(), "{}");
  // The list is filled again so the check below can show that a failed load empties it. Keeping
  // the file's drafts would show a list that does not match the store.
  data().drafts = {from_file};
  EXPECT_EQ(load_local_drafts(data()).error(), "local_drafts_secure_store_failed");
  EXPECT_TRUE(data().drafts.empty());

  // Without an item the load takes the first-unlock path again, and this time its write fails.
  ASSERT_TRUE(store_.store.remove(item_key()));
  store_.fail_writes = true;
  data().drafts = {from_file};
  EXPECT_EQ(load_local_drafts(data()).error(), "local_drafts_secure_store_failed");
  EXPECT_TRUE(data().drafts.empty());
  store_.fail_writes = false;
  // The failed load above left the list empty, so there is nothing to move and no item is created
  // for an empty list.
  ASSERT_TRUE(load_local_drafts(data()));  // nothing anywhere
  EXPECT_EQ(item(), std::nullopt);
}

// An edit's draft keeps the record as the editor loaded it, through the
// item and the next unlock, so a resumed draft can tell the user's changes
// from a sync's; older drafts without it stay readable. The page's vault view
// never carries that copy (its secrets are unmasked).
TEST_F(Drafts, AnEditKeepsTheRecordAsLoaded) {
  // The password differs from the record's, so the save is not refused as unchanged.
  VaultDraft edit = edit_of_record();
  edit.fields["password"] = "mine";
  edit.base = record();
  auto saved = save_draft(slot_, edit);
  ASSERT_TRUE(saved) << saved.error();

  // A sync changes the record meanwhile; the draft's copy stays as loaded.
  record().fields["username"] = "synced";
  // Memory is emptied so that the draft checked below can only have come back through the stored
  // item.
  data().drafts.clear();
  ASSERT_TRUE(load_local_drafts(data()));
  ASSERT_EQ(data().drafts.size(), 1u);
  auto resumed = get_draft_for_edit(slot_, saved->id);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->base);
  // The record now says "synced", so "root" proves that the base is a copy taken at save time and
  // not a look-up of the current record.
  EXPECT_EQ(resumed->base->fields.at("username"), "root");
  EXPECT_EQ(resumed->base->fields.at("password"), "hunter2");
  EXPECT_EQ(resumed->base->updated_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(resumed->fields.at("password"), "mine");

  // A draft stored before the copy existed reads with none.
  store_.put(item_key(), R"([{"id":"old","source_record_id":"rec-1","category_id":"cat-1",)"
                         R"("template_id":"tpl","title":"Box","fields":{"password":"x"}}])");
  auto old = read_local_drafts("vault-under-test");
  ASSERT_TRUE(old && *old);
  ASSERT_EQ((*old)->size(), 1u);
  EXPECT_FALSE((**old)[0].base);
  std::string written;
  (**old)[0].write_json(written);
  // The key is left out entirely, so writing an old draft back does not add an empty base to it.
  EXPECT_EQ(written.find("\"base\""), std::string::npos);

  std::string page;
  // The open vault holds both the record's password and the same secret in the draft's base, so
  // this search fails if either one gets through unmasked.
  write_masked_vault_data(page, data(), nullptr);
  EXPECT_EQ(page.find("hunter2"), std::string::npos);
  EXPECT_EQ(page.find("\"base\""), std::string::npos);
  const VaultData masked = masked_vault_data(data(), nullptr);
  // The draft itself stays in the masked copy; only its base is removed.
  ASSERT_EQ(masked.drafts.size(), 1u);
  EXPECT_FALSE(masked.drafts[0].base);
}

TEST(NormalizeTags, TrimsAndDropsBlanksKeepingOrderAndDuplicates) {
  EXPECT_EQ(normalize_tags({" a ", "", "\u3000", "b", "a"}),
            (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace quillmar::testing

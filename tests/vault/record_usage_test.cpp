// View counts kept per device, and the view commands that show them.
#include "vault/record_usage.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/hash.h"
#include "record_command_support.h"
#include "vault/record_view_commands.h"

namespace quillmar::testing {
namespace {

class RecordUsage : public RecordCommandTest {
 protected:
  std::string item_key() const {
    return "record-usage:" + sha256_hex(std::string_view("vault-under-test"));
  }
  std::optional<std::string> item() { return store_.text(item_key()); }

  Guarded<SessionSlot> guarded_;

  // The fixture's open vault moved behind a lock, as the shared state holds it.
  Guarded<SessionSlot>& shared() {
    auto slot = guarded_.lock();
    **slot = std::move(slot_);
    return guarded_;
  }
};

TEST_F(RecordUsage, FirstOpeningStartsFromTheDocumentCount) {
  EXPECT_EQ(item_key().size(), 77u);
  auto& session = shared();
  auto opened = increment_record_view_count(session, "rec-1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view_count, 5u);
  EXPECT_EQ(opened->fields.at("password"), "");
  EXPECT_EQ(item(), R"({"vault_id":"vault-under-test","view_counts":{"rec-1":5}})");
  EXPECT_EQ((**session.lock())->data.records[0].view_count, 4u);

  EXPECT_EQ(increment_record_view_count(session, "rec-1")->view_count, 6u);
}

TEST_F(RecordUsage, StoredCountsWinAndSaturate) {
  store_.put(item_key(), R"( ["vault-under-test",{"rec-1":9,"rec-2":18446744073709551615}] )");
  Record second = record();
  second.id = "rec-2";
  data().records.push_back(second);
  auto& session = shared();
  EXPECT_EQ(increment_record_view_count(session, "rec-1")->view_count, 10u);
  EXPECT_EQ(increment_record_view_count(session, "rec-2")->view_count,
            std::numeric_limits<std::uint64_t>::max());
  auto loaded = load_record_usage("vault-under-test");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view_counts.at("rec-1"), 10u);
}

TEST_F(RecordUsage, RefusalsLeaveTheItemAlone) {
  const std::vector<std::string> bad_items = {
      "{", R"({"vault_id":"other","view_counts":{}})",
      R"({"vault_id":"vault-under-test","vault_id":"vault-under-test"})",
      R"({"vault_id":"vault-under-test","view_counts":{"rec-1":-1}})"};
  auto& session = shared();
  for (const auto& bad : bad_items) {
    store_.put(item_key(), bad);
    auto opened = increment_record_view_count(session, "rec-1");
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error(), "record_usage_secure_store_failed");
    EXPECT_EQ(item(), bad);
  }
  const int reads = store_.reads;
  EXPECT_EQ(increment_record_view_count(session, "nope").error(), "记录不存在");
  EXPECT_EQ(increment_record_view_count(session, "").error(), "记录不存在");
  EXPECT_EQ(store_.reads, reads);

  ASSERT_TRUE(store_.store.remove(item_key()));
  store_.fail_writes = true;
  EXPECT_EQ(increment_record_view_count(session, "rec-1").error(),
            "record_usage_secure_store_failed");
}

TEST_F(RecordUsage, BlankIdsAndLocks) {
  const int reads = store_.reads;
  EXPECT_EQ(load_record_usage("  ")->has_value(), false);
  EXPECT_EQ(store_.reads, reads);
  Record blank = record();
  blank.id = " ";
  data().records.push_back(blank);
  auto& session = shared();
  EXPECT_EQ(increment_record_view_count(session, " ").error(), "record_usage_secure_store_failed");
  (**session.lock())->ui_locked = true;
  EXPECT_EQ(increment_record_view_count(session, "rec-1").error(), "应用界面已锁定");
  (**session.lock()).reset();
  EXPECT_EQ(increment_record_view_count(session, "rec-1").error(), "保险箱未解锁");
}

TEST_F(RecordUsage, ListsShowTheDeviceCountsTheEditorTheDocuments) {
  store_.put(item_key(), R"({"vault_id":"vault-under-test","view_counts":{"rec-1":42}})");
  EXPECT_EQ(get_records(slot_)->at(0).view_count, 42u);
  EXPECT_EQ(search_records(slot_, "BOX")->at(0).view_count, 42u);
  EXPECT_EQ(get_vault_data(slot_)->records.at(0).view_count, 42u);
  EXPECT_EQ(get_record_for_edit(slot_, "rec-1")->view_count, 4u);
  // An unreadable store falls back to the document's counts.
  store_.fail_reads = true;
  EXPECT_EQ(get_records(slot_)->at(0).view_count, 4u);
}

}  // namespace
}  // namespace quillmar::testing

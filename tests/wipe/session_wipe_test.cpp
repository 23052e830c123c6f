#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "freed_blocks.h"
#include "pinned_cores.h"
#include "storage/save.h"
#include "sync_merge/stamping.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {
namespace {

// One past the in-object buffer of a short string, one inside it.
constexpr std::string_view kLongSecret = "Vx9-marker-long-enough-for-the-heap";
constexpr std::string_view kShortSecret = "Qm4shortSec";

// The marker in every kind of place a document keeps text: record fields
// (as value and as key), the record's own texts, a draft, the login history
// and settings that hold tokens.
VaultData document_holding(std::string_view marker) {
  const std::string text(marker);
  VaultData data;
  Record record;
  record.id = "record-1";
  record.title = text;
  record.fields = {{"password", text}, {text, "value"}};
  record.secret = text;
  record.notes = text;
  record.tags = {text};
  data.records.push_back(record);
  VaultDraft draft;
  draft.id = "draft-1";
  draft.fields = {{"password", text}};
  data.drafts.push_back(draft);
  LoginHistoryEntry entry;
  entry.device_name = text;
  data.login_history.push_back(entry);
  data.notification_settings.telegram_bot_token = text;
  data.server_sync.sync_token = text;
  data.server_sync.device_sync_token = text;
  return data;
}

class FreedBlocks : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  }
};

TEST_P(FreedBlocks, PlainDocumentLeavesItsTextsButAWipingOneDoesNot) {
  const VaultData source = document_holding(GetParam());
  {
    // Shows the scan sees a document dropped as it was.
    std::optional<VaultData> plain = source;
    FreedBlockWatch watch(GetParam());
    plain.reset();
    EXPECT_GT(watch.hits(), 0u);
  }
  {
    std::optional<WipingVaultData> held = source;
    FreedBlockWatch watch(GetParam());
    held.reset();
    EXPECT_EQ(watch.hits(), 0u);
  }
  {
    // Overwritten by another document, and moved from.
    WipingVaultData held = source;
    VaultData moved = source;
    FreedBlockWatch watch(GetParam());
    held = VaultData::make_default();
    {
      WipingVaultData taker = std::move(moved);
      taker = held;
    }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// A record's fields sit in one block that moves as it grows: neither the
// blocks it outgrows nor the last one, once wiped, hold any of its values.
TEST_P(FreedBlocks, GrowingRecordFieldsLeaveNoValueBehind) {
  Record record;
  FreedBlockWatch watch(GetParam());
  for (int i = 0; i < 40; ++i) {
    // Keys against their order, so that entries shift as well as move.
    record.fields.emplace(std::to_string(1000 - i), std::string(GetParam()));
    record.field_security_metadata[std::to_string(1000 - i)].source = std::string(GetParam());
  }
  json_wipe(record);
  EXPECT_TRUE(record.fields.empty());
  EXPECT_TRUE(record.field_security_metadata.empty());
  { Record gone = std::move(record); }
  EXPECT_EQ(watch.hits(), 0u);
}

TEST_P(FreedBlocks, WipedTreeLeavesNoStringOrKey) {
  const std::string text(GetParam());
  const nlohmann::json source = {{text, {{"k", {text, {{"x", text}}}}}}, {"b", text}};
  {
    std::optional<nlohmann::json> plain = source;
    FreedBlockWatch watch(GetParam());
    plain.reset();
    EXPECT_GT(watch.hits(), 0u);
  }
  nlohmann::json tree = source;
  FreedBlockWatch watch(GetParam());
  wipe(tree);
  EXPECT_TRUE(tree.is_null());
  EXPECT_EQ(watch.hits(), 0u);
}

// A document read gives back no block holding its texts while its lists
// grow, and one that fails late in its records none of what it read before
// the failure: in one pass, or with its records read in pieces on threads
// (the pieces' moved-from elements, what a wrong guess read past the list,
// and the list).
TEST_P(FreedBlocks, AReadDocumentLeavesNoTextBehindReadWholeOrNot) {
  const std::string marker(GetParam());
  // Made so that no block holding the marker is freed before the watches:
  // the lists and texts get their room first, the copies are wiped.
  WipingVaultData source = VaultData::make_default();
  source.records.reserve(1500);
  source.recycle_bin.reserve(400);
  for (int i = 0; i < 1500; ++i) {
    Record record;
    record.id = "r" + std::to_string(i);
    record.title = marker;
    record.notes = padded(marker);
    record.fields = {{"password", marker}};
    source.records.push_back(record);
    // The bin's entries, after the list, start as its elements do: cuts
    // guessed among them are wrong.
    if (i % 4 == 0) {
      RecycleBinEntry entry;
      entry.id = "e" + std::to_string(i);
      entry.record = record;
      source.recycle_bin.push_back(entry);
      json_wipe(entry);
    }
    json_wipe(record);
  }
  std::string whole;
  whole.reserve(std::size_t{8} << 20);
  source.write_json(whole);
  ASSERT_GT(whole.size(), std::size_t{1} << 20);
  std::string failing;
  failing.reserve(whole.size());
  failing = whole;
  const std::string late = "\"id\":\"r1400\"";
  const std::size_t at = failing.find(late);
  ASSERT_NE(at, std::string::npos);
  failing.replace(at, late.size(), "\"id\":1400");
  // Below the size that is read in pieces.
  std::string small;
  small.reserve(std::size_t{1} << 20);
  small.append(failing, 0, failing.find("{\"id\":\"r40\"")).append("{\"id\":40}]}");
  struct Case {
    const char* name;
    const std::string& text;
    bool reads;
  };
  const Case cases[] = {
      {"whole", whole, true}, {"failing late", failing, false}, {"small, failing", small, false}};
  for (const unsigned cores : core_counts_to_try()) {
    with_cores(cores, [&] {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreedBlockWatch watch(marker);
        auto read = read_vault_data_text(c.text);
        ASSERT_EQ(static_cast<bool>(read), c.reads);
        if (read) wipe_vault_data(*read);
        EXPECT_EQ(watch.hits(), 0u);
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(LongAndShortTexts, FreedBlocks,
                         ::testing::Values(kLongSecret, kShortSecret));

TEST(WipeVaultData, EmptiesEveryTextOfTheDocument) {
  VaultData data = document_holding(kLongSecret);
  wipe_vault_data(data);
  std::string text;
  data.write_json(text);
  EXPECT_EQ(text.find(kLongSecret), std::string::npos) << text;
  EXPECT_TRUE(data.records.empty());
  EXPECT_TRUE(data.drafts.empty());
  EXPECT_TRUE(data.login_history.empty());
  EXPECT_TRUE(data.server_sync.sync_token.empty());
  EXPECT_TRUE(data.notification_settings.telegram_bot_token.empty());
}

// Every way a session ends leaves none of the document's texts in the blocks
// it gives back.
struct SessionEnd {
  const char* name;
  void (*end)(VaultState& state);
};

class SessionEnds : public VaultCommandTest, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEnds, LeaveNoRecordTextInFreedBlocks) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  // The test's own copies of the texts are wiped too: a block they leave
  // behind, reused by the session, would be counted at its end.
  auto unlock_and_wipe_view = [this] {
    auto view = unlock();
    if (view) wipe_vault_data(*view);
    return view.has_value();
  };
  create();
  ASSERT_TRUE(unlock_and_wipe_view());
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  for (std::string_view marker : {kLongSecret, kShortSecret}) {
    VaultData holding = document_holding(marker);
    for (auto& record : holding.records) open->data.records.push_back(record);
    wipe_vault_data(holding);
  }
  ASSERT_TRUE(save_session_without_automated_backup(*open));
  for (std::string_view marker : {kLongSecret, kShortSecret}) {
    SCOPED_TRACE(marker);
    // Once per marker: the second run unlocks again.
    if (session() == nullptr) {
      ASSERT_TRUE(unlock_and_wipe_view());
    }
    FreedBlockWatch watch(marker);
    GetParam().end(state_);
    EXPECT_EQ(session(), nullptr);
    // The document is dropped beside the lock: its blocks are counted once it is gone.
    state_.ended_sessions.wait();
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// A save whose document outgrew the file it replaces (an import, say) gives
// the text room for all of it: a text grown step by step leaves each buffer
// it outgrew, plaintext and all, in freed memory.
TEST_F(VaultCommandTest, SaveOfAVaultGrownFarPastItsFileLeavesNoTextInFreedBlocks) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  create();
  auto view = unlock();
  ASSERT_TRUE(view);
  wipe_vault_data(*view);
  UnlockedVault* open = session();
  ASSERT_NE(open, nullptr);
  // Far more than the room the old file's size suggests.
  for (int i = 0; i < 400; ++i) {
    Record record;
    record.id = "grown-" + std::to_string(i);
    record.title = padded(kLongSecret);
    record.fields = {{"password", padded(kLongSecret)}};
    open->data.records.push_back(std::move(record));
  }
  FreedBlockWatch watch(kLongSecret);
  ASSERT_TRUE(save_session_without_automated_backup(*open));
  EXPECT_EQ(watch.hits(), 0u);
}

// The first save after an unlock or an import tells changed records by the
// digest of each one's text: records that grow from one to the next must not
// leave the texts before them in the buffers they outgrew.
TEST(RecordDigests, GrowingRecordsLeaveNoTextInFreedBlocks) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  std::vector<Record> records;
  std::string password;
  for (int i = 0; i < 64; ++i) {
    password += kLongSecret;
    Record record;
    record.id = "grown-" + std::to_string(i);
    record.fields = {{"password", password}};
    records.push_back(std::move(record));
  }
  FreedBlockWatch watch(kLongSecret);
  EXPECT_EQ(written_record_digests(records).size(), records.size());
  EXPECT_EQ(watch.hits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, SessionEnds,
    ::testing::Values(SessionEnd{"lock", [](VaultState& s) { ASSERT_TRUE(lock_vault(s)); }},
                      SessionEnd{"emergency", [](VaultState& s) { emergency_lock(s); }},
                      SessionEnd{"lock_session",
                                 [](VaultState& s) {
                                   auto kept = lock_vault_session(s);
                                   ASSERT_TRUE(kept);
                                   EXPECT_FALSE(*kept);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::testing

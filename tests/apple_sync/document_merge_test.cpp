/*
 * Checks merge_vault_documents, which joins this computer's vault document with the copy in the
 * sync folder, by looking at the merged document. The first tests mostly build small unstamped
 * documents by hand, so updated_at times and deletion markers decide. The later ones run two
 * simulated Macs whose save step writes stamps for single members, so the merge can keep edits
 * from both sides. Time comes from a test clock held by the fixture: normalisation and stamping
 * read it, and the Mac tests move it. Many cases are merged both ways round, since each computer
 * sees itself as the local side and both must reach one result.
 */
#include "apple_sync/document_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "platform/secure_store.h"
#include "storage/session.h"
#include "storage/storage_support.h"
#include "storage/vault_crypt.h"
#include "sync_merge/save_steps.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using testing::utc;

// Times of one morning; deletion times carry nanoseconds, edits whole seconds.
constexpr const char* k0900 = "2026-03-01T09:00:00Z";
constexpr const char* k1000 = "2026-03-01T10:00:00Z";
// As text this sorts before k1000, because '.' comes before 'Z', although it is half a second
// later. Cases using the pair fail if times are compared as strings.
constexpr const char* k1000Half = "2026-03-01T10:00:00.500000000Z";
constexpr const char* k1001 = "2026-03-01T10:00:01Z";
constexpr const char* k1030 = "2026-03-01T10:30:00.000000000Z";
constexpr const char* k1100 = "2026-03-01T11:00:00Z";

// Normalisation purges the recycle bin and trims the login history against
// the clock: it stands a few days after those times.
class DocumentMergeTest : public ::testing::Test {
 protected:
  // Declared before use_clock_, so it is built first and destroyed last: the scope that points at
  // the clock ends while the clock still exists.
  TestClock clock_{utc(2026, 3, 5, 12)};
  ScopedClock use_clock_{clock_};
};

// Both sides share the vault id and, by default, the same updated_at, so the document time stays a
// tie unless a test sets it.
VaultData document(const char* updated_at = k0900) {
  VaultData d;
  d.vault_id = "vault-1";
  d.created_at = "2026-01-01T00:00:00Z";
  d.updated_at = updated_at;
  return d;
}

Category category(std::string id, std::string name, const char* updated_at) {
  Category c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.created_at = "2026-01-01T00:00:00Z";
  c.updated_at = updated_at;
  return c;
}

// No stamps are written here. Records built this way are therefore compared whole, by updated_at,
// until a save step stamps them.
Record record(std::string id, std::string title, const char* updated_at) {
  Record r;
  r.id = std::move(id);
  r.category_id = "cat";
  r.template_id = "tpl";
  r.title = std::move(title);
  r.created_at = "2026-01-01T00:00:00Z";
  r.updated_at = updated_at;
  return r;
}

RecycleBinEntry binned(Record r, const char* deleted_at) {
  RecycleBinEntry e;
  // The entry has the record's own id, which lets a bin entry on one side meet the active record
  // on the other. It is copied before r is moved from.
  e.id = r.id;
  e.record = std::move(r);
  e.deleted_at = deleted_at;
  // Lies after the fixture's clock of 5 March, so normalisation does not purge the entry during a
  // merge.
  e.purge_at = "2026-03-31T10:00:00Z";
  return e;
}

SyncTombstone marker(std::string kind, std::string id, const char* deleted_at) {
  return SyncTombstone{std::move(kind), std::move(id), deleted_at};
}

// The pointer leads into the list, so it is good only while that list lives and is not changed; do
// not pass a temporary.
template <class T>
const T* find_id(const std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// An ASSERT cannot be used in a function that returns a value. A failed merge is reported here and
// yields an empty document, and the caller's checks still run.
VaultData merged(const VaultData& local, const VaultData& icloud) {
  auto result = merge_vault_documents(local, icloud);
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : VaultData{};
}

// The later updated_at decides for settings that carry no stamps, and a tie goes to the local
// side. Times count as instants: 10:00:00.5Z beats 10:00:00Z, while 10:00:00.000Z and 10:00:00Z
// are equal.
TEST_F(DocumentMergeTest, NewerDocumentGivesTheUnmergedMembers) {
  struct Case {
    const char* name;
    const char* local_updated_at;
    const char* icloud_updated_at;
    bool icloud_wins;
  };
  const Case cases[] = {
      {"iCloud a day later", "2026-03-01T10:00:00Z", "2026-03-02T09:00:00Z", true},
      {"local later", "2026-03-02T09:00:00Z", "2026-03-01T10:00:00Z", false},
      {"equal: local", k1000, k1000, false},
      // The texts alone would order these the other way round.
      {"iCloud later within the second", k1000, "2026-03-01T10:00:00.5Z", true},
      {"same instant written two ways: local", "2026-03-01T10:00:00.000Z", k1000, false},
  };
  for (const auto& c : cases) {
    VaultData local = document(c.local_updated_at);
    // The two sides differ in each setting that should follow the winner, here 3 against 9, so
    // taking the wrong side shows.
    local.backup_settings.local.keep_latest = 3;
    local.apple_sync.enabled = true;
    local.apple_sync.status = "enabled";
    local.drafts.push_back(VaultDraft{.id = "d-local", .updated_at = k1000});
    local.login_history.push_back(LoginHistoryEntry{.id = "h-local", .occurred_at = k1000});
    VaultData icloud = document(c.icloud_updated_at);
    icloud.notification_settings.telegram_enabled = true;
    icloud.backup_settings.local.keep_latest = 9;
    icloud.password_health.stale_password_days = 90;
    // Set on the iCloud side alone and still expected when the local document is newer, so this
    // switch does not follow the document time.
    icloud.ios_autofill_enabled = true;
    icloud.drafts.push_back(VaultDraft{.id = "d-icloud", .updated_at = k1000});
    icloud.login_history.push_back(LoginHistoryEntry{.id = "h-icloud", .occurred_at = k1100});

    const VaultData m = merged(local, icloud);
    // The expected values are read from the winning input, so one set of checks serves both
    // outcomes.
    const VaultData& winner = c.icloud_wins ? icloud : local;
    EXPECT_EQ(m.updated_at, winner.updated_at) << c.name;
    EXPECT_EQ(m.notification_settings, winner.notification_settings) << c.name;
    EXPECT_EQ(m.backup_settings.local.keep_latest, winner.backup_settings.local.keep_latest)
        << c.name;
    EXPECT_EQ(m.password_health.stale_password_days, winner.password_health.stale_password_days)
        << c.name;
    // Whichever document is newer:
    EXPECT_EQ(m.apple_sync, local.apple_sync) << c.name;
    EXPECT_TRUE(m.ios_autofill_enabled) << c.name;
    // This computer's own: a folder copy never carries them.
    EXPECT_TRUE(find_id(m.drafts, "d-local") && !find_id(m.drafts, "d-icloud")) << c.name;
    EXPECT_TRUE(find_id(m.login_history, "h-local") && !find_id(m.login_history, "h-icloud"))
        << c.name;
  }
}

TEST_F(DocumentMergeTest, ElementsByTimeAndDeletionMarkers) {
  // A marker removes an element unless the element was edited later. An edit at 10:00:00 goes with
  // a marker at 10:00:00 or 10:00:00.5, while an edit at 10:00:01 outlives the marker at
  // 10:00:00.5. An element missing on one side without a marker counts as new on the other, not as
  // deleted.
  struct Case {
    const char* name;
    std::optional<Category> local, icloud;
    std::vector<SyncTombstone> local_markers, icloud_markers;
    const char* want;  // the name of category c1, or null when it is gone
  };
  const Case cases[] = {
      {"equal times: local", category("c1", "L", k1000), category("c1", "I", k1000), {}, {}, "L"},
      {"later iCloud edit", category("c1", "L", k1000), category("c1", "I", k1100), {}, {}, "I"},
      {"later local edit", category("c1", "L", k1100), category("c1", "I", k1000), {}, {}, "L"},
      {"later local edit within the second",
       category("c1", "L", "2026-03-01T10:00:00.5Z"),
       category("c1", "I", k1000),
       {},
       {},
       "L"},
      {"only on iCloud", std::nullopt, category("c1", "I", k1000), {}, {}, "I"},
      {"deleted on iCloud after the edit",
       category("c1", "L", k1000),
       std::nullopt,
       {},
       {marker("category", "c1", k1030)},
       nullptr},
      {"deleted locally after iCloud's edit",
       std::nullopt,
       category("c1", "I", k1000),
       {marker("category", "c1", k1030)},
       {},
       nullptr},
      {"deleted at the instant of the edit",
       category("c1", "L", k1000),
       std::nullopt,
       {},
       {marker("category", "c1", "2026-03-01T10:00:00.000000000Z")},
       nullptr},
      {"deleted later in the same second",
       category("c1", "L", k1000),
       std::nullopt,
       {},
       {marker("category", "c1", k1000Half)},
       nullptr},
      {"edited after the deletion",
       category("c1", "L", k1001),
       std::nullopt,
       {},
       {marker("category", "c1", k1000Half)},
       "L"},
      {"a marker of another kind",
       category("c1", "L", k1000),
       std::nullopt,
       {},
       {marker("project", "c1", k1100)},
       "L"},
  };
  for (const auto& c : cases) {
    VaultData local = document();
    VaultData icloud = document();
    // A second category keeps normalisation from adding the default ones.
    local.categories.push_back(category("c0", "keep", k0900));
    if (c.local) local.categories.push_back(*c.local);
    if (c.icloud) icloud.categories.push_back(*c.icloud);
    local.sync_tombstones = c.local_markers;
    icloud.sync_tombstones = c.icloud_markers;

    const VaultData m = merged(local, icloud);
    const Category* c1 = find_id(m.categories, "c1");
    if (c.want) {
      ASSERT_TRUE(c1) << c.name;
      EXPECT_EQ(c1->name, c.want) << c.name;
    } else {
      EXPECT_FALSE(c1) << c.name;
    }
    // The bystander must still be there in each case: a marker for c1 touches no other id.
    EXPECT_TRUE(find_id(m.categories, "c0")) << c.name;
  }
}

// Each list is cleared by the markers of its own kind only. Drafts and the
// login history are this computer's own and never merged.
TEST_F(DocumentMergeTest, EveryListAnswersToItsOwnMarkerKind) {
  // Pairs a marker kind with ways to add an element to its list and to look for one, so the same
  // check runs on both lists.
  struct List {
    const char* kind;
    std::function<void(VaultData&, std::string id)> add;
    std::function<bool(const VaultData&, std::string_view id)> has;
  };
  const List lists[] = {
      {"project",
       [](VaultData& d, std::string id) {
         d.projects.push_back(Project{.id = id, .name = id, .updated_at = k1000});
       },
       [](const VaultData& d, std::string_view id) { return find_id(d.projects, id) != nullptr; }},
      {"template",
       [](VaultData& d, std::string id) {
         Template t;
         t.id = id;
         t.name = id;
         t.type = "custom";
         t.fields.push_back(TemplateField{.key = "k", .label = "K"});
         t.updated_at = k1000;
         d.templates.push_back(t);
       },
       [](const VaultData& d, std::string_view id) { return find_id(d.templates, id) != nullptr; }},
  };
  for (const auto& list : lists) {
    VaultData local = document();
    list.add(local, "deleted");
    list.add(local, "kept");
    VaultData icloud = document();
    // "deleted" has a marker of its own kind half a second after its edit. The marker for "kept"
    // is an hour later than the edit, so only its different kind spares the element.
    icloud.sync_tombstones = {marker(list.kind, "deleted", k1000Half),
                              marker("category", "kept", k1100)};
    const VaultData m = merged(local, icloud);
    EXPECT_FALSE(list.has(m, "deleted")) << list.kind;
    EXPECT_TRUE(list.has(m, "kept")) << list.kind;
  }
}

// Where record r1 ends up: "active:<title>", "recycled" or "gone".
std::string record_state(const VaultData& d) {
  const Record* r = find_id(d.records, "r1");
  const RecycleBinEntry* e = find_id(d.recycle_bin, "r1");
  // No case expects this answer, so a record left both active and in the bin fails with a clear
  // text and does not pass as one of the two.
  if (r && e) return "both";
  if (r) return "active:" + r->title;
  return e ? "recycled" : "gone";
}

// The latest of three times decides: the record's edit, its move to the bin and its marker. Edited
// at 11:00 against binned at 10:30 gives active; edited at 10:00 against binned at 10:30 gives
// recycled; a marker just after 11:00 beats both. On equal whole seconds the fraction counts, so
// 10:00:00.5 is after an edit at 10:00:00.
TEST_F(DocumentMergeTest, RecordStateFollowsTheLatestEntry) {
  struct Case {
    const char* name;
    std::function<void(VaultData& local, VaultData& icloud)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"edited after the other side binned it",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1100));
         i.recycle_bin.push_back(binned(record("r1", "old", k1000), k1030));
       },
       "active:edited"},
      {"binned after the last edit",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1000));
         i.recycle_bin.push_back(binned(record("r1", "edited", k1000), k1030));
       },
       "recycled"},
      {"binned in the same second as the edit",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1000));
         i.recycle_bin.push_back(binned(record("r1", "edited", k1000), k1000Half));
       },
       "recycled"},
      {"a record marker later than the record and its bin entry",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1000));
         i.recycle_bin.push_back(binned(record("r1", "edited", k1000), k1030));
         i.sync_tombstones.push_back(marker("record", "r1", "2026-03-01T11:00:00.000000001Z"));
       },
       "gone"},
      {"deleted for good in the same second as the last edit",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1000));
         i.sync_tombstones.push_back(marker("record", "r1", k1000Half));
       },
       "gone"},
      {"edited the second after the deletion",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1001));
         i.sync_tombstones.push_back(marker("record", "r1", k1000Half));
       },
       "active:edited"},
      {"a marker of another kind",
       [](VaultData& l, VaultData& i) {
         l.records.push_back(record("r1", "edited", k1000));
         i.sync_tombstones.push_back(marker("category", "r1", k1100));
       },
       "active:edited"},
      {"edited on both sides without stamps: the newer record whole",
       [](VaultData& l, VaultData& i) {
         Record older = record("r1", "older", k1000);
         // A field only the older record has. Without stamps nothing tells whether it was added
         // here or removed there, so the newer record is taken whole and this field must go.
         older.fields["only-older"] = "x";
         l.records.push_back(older);
         i.records.push_back(record("r1", "newer", k1100));
       },
       "active:newer"},
  };
  for (const auto& c : cases) {
    // Merging the other way round has to give the same state, because the second computer will do
    // just that.
    for (const bool swapped : {false, true}) {
      VaultData local = document();
      VaultData icloud = document();
      c.setup(local, icloud);
      const VaultData m = swapped ? merged(icloud, local) : merged(local, icloud);
      EXPECT_EQ(record_state(m), c.want) << c.name << (swapped ? " (swapped)" : "");
      if (const Record* r = find_id(m.records, "r1")) {
        // Holds for the other cases too, as none of them sets this field.
        EXPECT_FALSE(r->fields.contains("only-older")) << c.name;
      }
    }
  }
}

// Equal times decide alike whichever computer merges, so the two converge.
TEST_F(DocumentMergeTest, EqualTimesDecideTheSameOnBothComputers) {
  // Sets up ties at 10:00 for two records. r1 is active on both sides with different titles and
  // also in iCloud's bin; r0 is in the local bin and active on iCloud. One time is written with
  // milliseconds, to show that notation does not break the tie.
  VaultData local = document();
  local.records.push_back(record("r1", "local", k1000));
  local.recycle_bin.push_back(binned(record("r0", "x", k0900), "2026-03-01T10:00:00.000000000Z"));
  VaultData icloud = document();
  icloud.records.push_back(record("r1", "icloud", "2026-03-01T10:00:00.000Z"));
  icloud.recycle_bin.push_back(binned(record("r1", "x", k0900), "2026-03-01T10:00:00.000000000Z"));
  icloud.records.push_back(record("r0", "y", k1000));

  const VaultData one = merged(local, icloud);
  const VaultData other = merged(icloud, local);
  EXPECT_EQ(one.records, other.records);
  EXPECT_EQ(one.recycle_bin, other.recycle_bin);
  // Comparing two booleans with NE means exactly one is true: each record ends up either active or
  // in the bin, neither lost nor doubled. Which of the two is left open, as long as both merge
  // orders agree.
  for (const char* id : {"r0", "r1"}) {
    EXPECT_NE(find_id(one.records, id) != nullptr, find_id(one.recycle_bin, id) != nullptr) << id;
  }
}

// Records with an empty id are not dropped, as categories and projects without one are. The two
// sides' records count as the same one, the later edit wins, and the survivor comes out with an id
// of its own.
TEST_F(DocumentMergeTest, RecordsWithoutIdMeetUnderTheEmptyId) {
  VaultData local = document();
  local.records.push_back(record("", "older", k1000));
  VaultData icloud = document();
  icloud.records.push_back(record("", "newer", k1100));
  for (const bool swapped : {false, true}) {
    const VaultData m = swapped ? merged(icloud, local) : merged(local, icloud);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].title, "newer");
    EXPECT_FALSE(m.records[0].id.empty());
  }
}

TEST_F(DocumentMergeTest, MalformedElementsAreSkipped) {
  VaultData local = document();
  local.categories = {category("", "no id", k1100), category("c0", "keep", k0900)};
  local.projects.push_back(Project{.id = "", .name = "no id"});
  local.reminders.push_back(Reminder{.id = "", .title = "no id"});
  // Both markers are later than c0's edit at 09:00. If an empty kind matched any list, or an empty
  // id any element, c0 would disappear.
  local.sync_tombstones = {marker("", "c0", k1100), marker("category", "", k1100)};
  VaultData icloud = document();
  // Has no updated_at, and is kept nonetheless: a missing time does not make an element malformed,
  // a missing id does.
  icloud.projects.push_back(Project{.id = "p1", .name = "kept"});
  icloud.drafts.push_back(VaultDraft{.id = "", .title = "no id"});

  const VaultData m = merged(local, icloud);
  ASSERT_EQ(m.categories.size(), 1u);
  EXPECT_EQ(m.categories[0].id, "c0");
  ASSERT_EQ(m.projects.size(), 1u);
  EXPECT_EQ(m.projects[0].id, "p1");
  EXPECT_TRUE(m.reminders.empty());
  EXPECT_TRUE(m.drafts.empty());
  EXPECT_TRUE(m.sync_tombstones.empty());
}

// Each reminder meets a different fate: m1 has an active record and stays, m2 follows r2 into the
// bin, m3 names no record and stays, and m4 names a record that neither side has and is dropped.
TEST_F(DocumentMergeTest, RemindersNeedAnActiveRecord) {
  VaultData local = document();
  local.records = {record("r1", "active", k1000), record("r2", "binned later", k1000)};
  local.reminders = {Reminder{.id = "m1", .record_id = "r1"},
                     Reminder{.id = "m2", .record_id = "r2"}, Reminder{.id = "m3", .record_id = ""},
                     Reminder{.id = "m4", .record_id = "missing"}};
  VaultData icloud = document();
  // Binned at 10:30, after the local edit at 10:00, so r2 leaves the active records during the
  // merge while its reminder is still in the local list.
  icloud.recycle_bin.push_back(binned(record("r2", "binned later", k1000), k1030));

  const VaultData m = merged(local, icloud);
  std::vector<std::string> ids;
  for (const Reminder& r : m.reminders) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m3"}));
  // The binned record's reminder went into the bin with it, listed there.
  ASSERT_EQ(m.recycle_bin.size(), 1u);
  ASSERT_EQ(m.recycle_bin[0].reminders.size(), 1u);
  EXPECT_EQ(m.recycle_bin[0].reminders[0].id, "m2");
  // The record inside the bin entry lists the reminder too, so the entry keeps both the reminder
  // and the link to it.
  EXPECT_EQ(m.recycle_bin[0].record.reminder_ids, std::vector<std::string>{"m2"});
}

// With no stamps the two lists form a plain union: api_key appears once although both sides have
// it, and the result is sorted, so the order does not depend on which side is local.
TEST_F(DocumentMergeTest, DeletedSystemTemplateTypesAreJoined) {
  VaultData local = document();
  local.deleted_system_template_types = {"server", "api_key"};
  VaultData icloud = document();
  icloud.deleted_system_template_types = {"api_key", "mnemonic"};
  const VaultData m = merged(local, icloud);
  EXPECT_EQ(m.deleted_system_template_types,
            (std::vector<std::string>{"api_key", "mnemonic", "server"}));
}

// Stamped, the deleted types are a set like tags: a type one computer took
// off the list (a history version restored there) stays off, while a type
// the other deleted meanwhile stays deleted.
TEST_F(DocumentMergeTest, ATypeTakenOffTheDeletedTypesStaysOff) {
  VaultData base = document();
  base.deleted_system_template_types = {"server"};
  // Stamping against an empty document gives "server" its first stamp. The clock then moves on a
  // second before each later change, so the removal is stamped after the addition.
  stamp_vault_changes(VaultData{}, base, "replica-a");
  clock_.advance(std::chrono::seconds{1});
  VaultData restored = base;
  restored.deleted_system_template_types.clear();
  stamp_vault_changes(base, restored, "replica-a");
  clock_.advance(std::chrono::seconds{1});
  // Starts from base and not from restored, so this side still lists "server". A plain union would
  // bring that type back; the newer stamp of its removal has to win.
  VaultData other = base;
  other.deleted_system_template_types.push_back("api_key");
  stamp_vault_changes(base, other, "replica-b");
  for (const bool restored_here : {true, false}) {
    const VaultData m = restored_here ? merged(restored, other) : merged(other, restored);
    EXPECT_EQ(m.deleted_system_template_types, std::vector<std::string>{"api_key"});
  }
}

// For one kind and id the later instant is kept, in the text it was written in. When both name the
// same instant, the local text stays, so an unchanged marker is not rewritten. p2 exists on iCloud
// alone and is carried over.
TEST_F(DocumentMergeTest, OneMarkerPerKindAndId) {
  struct Case {
    const char* name;
    const char* local_time;
    const char* icloud_time;
    const char* want;
  };
  const Case cases[] = {
      {"later iCloud marker", k1000, "2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.5Z"},
      {"later local marker", k1000Half, k1000, k1000Half},
      {"same instant: local", k1000, "2026-03-01T10:00:00.000000000Z", k1000},
  };
  for (const auto& c : cases) {
    VaultData local = document();
    local.sync_tombstones = {marker("project", "p1", c.local_time)};
    VaultData icloud = document();
    icloud.sync_tombstones = {marker("project", "p1", c.icloud_time),
                              marker("project", "p2", k1000)};
    const VaultData m = merged(local, icloud);
    EXPECT_EQ(m.sync_tombstones, (std::vector<SyncTombstone>{marker("project", "p1", c.want),
                                                             marker("project", "p2", k1000)}))
        << c.name;
  }
}

TEST_F(DocumentMergeTest, SyncMetadataIsJoined) {
  VaultData local = document();
  local.sync_metadata.security_epoch = 3;
  // Each side is ahead in something: iCloud in the epoch, 4 against 3, the local side in the
  // counter, 7 against 2. The result must take the higher of each and not one side's metadata as a
  // block.
  local.sync_metadata.logical_counter = 7;
  local.sync_metadata.field_versions["/categories/a/name"] = HlcStamp{100, 7, "A"};
  VaultData icloud = document();
  icloud.sync_metadata.security_epoch = 4;
  icloud.sync_metadata.security_operation_id = "rekey";
  icloud.sync_metadata.logical_counter = 2;
  icloud.sync_metadata.tombstones["/projects/p"] = HlcStamp{90, 2, "B"};
  // Copies from before the merge, to show that both inputs are left as they were.
  const VaultData local_before = local;
  const VaultData icloud_before = icloud;

  const VaultData m = merged(local, icloud);
  EXPECT_EQ(m.sync_metadata.security_epoch, 4u);
  // The operation id comes along with the higher epoch; kept from the other side, it would name a
  // different operation for epoch 4.
  EXPECT_EQ(m.sync_metadata.security_operation_id, "rekey");
  EXPECT_EQ(m.sync_metadata.logical_counter, 7u);
  EXPECT_EQ(m.sync_metadata.field_versions, local.sync_metadata.field_versions);
  EXPECT_EQ(m.sync_metadata.tombstones, icloud.sync_metadata.tombstones);
  EXPECT_EQ(local, local_before);
  EXPECT_EQ(icloud, icloud_before);
}

// An epoch one step ahead is accepted, as the 3 against 4 in the test above shows. Two steps
// apart, or the same epoch reached by different operations, is refused with an error and no merged
// document, because choosing a side is left to the user.
TEST_F(DocumentMergeTest, SecurityEpochConflictIsRefused) {
  struct Case {
    const char* name;
    std::uint64_t local_epoch, icloud_epoch;
    const char* local_operation;
    const char* icloud_operation;
  };
  const Case cases[] = {
      {"epochs two apart", 3, 5, "", ""},
      {"same epoch, different operations", 4, 4, "rekey-a", "rekey-b"},
  };
  for (const auto& c : cases) {
    VaultData local = document();
    local.sync_metadata.security_epoch = c.local_epoch;
    local.sync_metadata.security_operation_id = c.local_operation;
    VaultData icloud = document();
    icloud.sync_metadata.security_epoch = c.icloud_epoch;
    icloud.sync_metadata.security_operation_id = c.icloud_operation;
    const auto result = merge_vault_documents(local, icloud);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "同步文件夹中的保险箱与本机的安全状态存在冲突，需要人工选择版本")
        << c.name;
  }
}

// Two Macs that edit one record between two exchanges. Their stamps come
// from the save step itself, so the paths the merge reads are the ones the
// saves write.
class ConcurrentRecordEditTest : public DocumentMergeTest {
 protected:
  // An id that needs escaping in a path.
  static constexpr const char* kId = "rec/1~a";

  // Each Mac has a store of its own and thus its own replica id. With one store for both, their
  // stamps would look as if they came from the same computer.
  struct Mac {
    platform::FakeSecureStore store;  // holds the Mac's replica id
    UnlockedVault vault;

    Record& record() { return vault.data.records.at(0); }
  };

  // Encrypts the current document and puts file and key into the vault, as the saved state that
  // the next save compares with. After a document is taken from the other Mac this has to run
  // before the next edit, or the received changes would be stamped as this Mac's own.
  static void seal(UnlockedVault& vault) {
    std::string text;
    vault.data.write_json(text);
    auto sealed = create_local_vault_file(text, "pw", vault.data.vault_id, "", testing::kTestKdf);
    ASSERT_TRUE(sealed);
    vault.vault_file = sealed->file;
    vault.vault_key = sealed->key;
  }

  // Stamps what changed since the last save, as the save path does, and
  // seals the document.
  void save(Mac& mac) {
    // Moves time on before stamping, so two saves in a row do not share an instant and, with a
    // common clock, the later save has the later stamps.
    clock_.advance(std::chrono::seconds{1});
    platform::ScopedSecureStore use_store(mac.store);
    // Must come before seal: once the new state is sealed, there is no difference left to find and
    // the edit would go unstamped.
    ASSERT_TRUE(record_local_field_versions(mac.vault));
    seal(mac.vault);
  }

  // A adds the record and B receives it; both have saved that state.
  void share_record(Mac& a, Mac& b) {
    // A seals the document while it is still without the record. The save below therefore sees the
    // record as added and stamps it.
    a.vault.data = document();
    seal(a.vault);
    Record r = record(kId, "Mail", k0900);
    r.fields = {{"notes", "n0"}, {"password", "p0"}, {"username", "u0"}};
    a.vault.data.records.push_back(r);
    save(a);
    // B takes the stamps along with the data and only seals, with no save. Both Macs start from
    // the same stamps, and B has made none of its own.
    b.vault.data = a.vault.data;
    seal(b.vault);
  }
};

// The newer document does not carry every later change of the other Mac:
// a setting changed on A survives B's later save of something else.
TEST_F(ConcurrentRecordEditTest, SettingsChangedOnOneMacSurviveTheOthersNewerDocument) {
  Mac a, b;
  share_record(a, b);
  // A changes these settings at 10:00 and B saves others at 11:00. By document time alone B's
  // untouched values would win and undo A's change; the stamps show that B never changed them.
  a.vault.data.notification_settings.telegram_enabled = true;
  a.vault.data.app_lock = {true, "a-hash"};
  a.vault.data.updated_at = k1000;
  save(a);
  b.vault.data.backup_settings.local.keep_latest = 7;
  b.vault.data.remote_unlock.server_url = "https://b.example";
  b.record().title = "Work mail";
  b.vault.data.updated_at = k1100;
  save(b);

  for (const bool a_is_local : {true, false}) {
    const VaultData m =
        a_is_local ? merged(a.vault.data, b.vault.data) : merged(b.vault.data, a.vault.data);
    EXPECT_TRUE(m.notification_settings.telegram_enabled) << a_is_local;
    EXPECT_EQ(m.app_lock, (AppLockSettings{true, "a-hash"})) << a_is_local;
    EXPECT_EQ(m.backup_settings.local.keep_latest, 7u) << a_is_local;
    EXPECT_EQ(m.remote_unlock.server_url, "https://b.example") << a_is_local;
    EXPECT_EQ(m.records.at(0).title, "Work mail") << a_is_local;
    // The document's own time is still the later one, although single settings come from the older
    // document.
    EXPECT_EQ(m.updated_at, k1100) << a_is_local;
  }
}

// Both Macs edit their own copy of the shared record before either sees the other's. The merge has
// to choose for each member by its stamp, which comes from the save and not from the record's
// updated_at.
TEST_F(ConcurrentRecordEditTest, EditsOfDifferentMembersAreBothKept) {
  struct Case {
    const char* name;
    // A saves first, then B; `want` changes the shared record into the result.
    std::function<void(Record&)> edit_a, edit_b, want;
  };
  const Case cases[] = {
      {"username on A, password on B, B's record newer",
       [](Record& r) {
         r.fields["username"] = "alice";
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       },
       [](Record& r) {
         r.fields["username"] = "alice";
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       }},
      {"username on A, password on B, A's record newer",
       [](Record& r) {
         r.fields["username"] = "alice";
         r.updated_at = k1100;
       },
       [](Record& r) {
         r.fields["password"] = "p1";
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.fields["username"] = "alice";
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       }},
      {"title on A, password on B",
       [](Record& r) {
         r.title = "Work mail";
         r.updated_at = k1100;
       },
       [](Record& r) {
         r.fields["password"] = "p1";
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.title = "Work mail";
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       }},
      {"a field removed on A, another edited on B",
       [](Record& r) {
         // B's copy still holds "notes". Its absence on A must count as a later change, or the
         // merge would bring the removed field back.
         r.fields.erase("notes");
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       },
       [](Record& r) {
         r.fields.erase("notes");
         r.fields["password"] = "p1";
         r.updated_at = k1100;
       }},
      {"a field added on A, tags on B",
       [](Record& r) {
         r.fields["otp"] = "123";
         r.updated_at = k1001;
       },
       [](Record& r) {
         // Tags lie outside the fields map, so this case shows that a newly added field and a
         // change of the tags do not displace each other.
         r.tags = {"work"};
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.fields["otp"] = "123";
         r.tags = {"work"};
         r.updated_at = k1001;
       }},
      {"both changed the password: the later save wins, not the later record time",
       [](Record& r) {
         // A's record time is 11:00 and B's 10:00, yet B saves a second after A. B's stamp on the
         // password is the newer one, so "from-b" stays.
         r.fields["password"] = "from-a";
         r.updated_at = k1100;
       },
       [](Record& r) {
         r.fields["password"] = "from-b";
         r.updated_at = k1000;
       },
       [](Record& r) {
         r.fields["password"] = "from-b";
         r.updated_at = k1100;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac a, b;
    share_record(a, b);
    // Copied from the shared state before either edit. The want function then applies the expected
    // changes, so a member that nobody touched is compared as well.
    Record want = a.record();
    c.want(want);
    c.edit_a(a.record());
    save(a);
    // B saves after A in each case, so wherever both changed the same member B's value is the
    // expected one.
    c.edit_b(b.record());
    save(b);
    // The record's time is a value like any other: the later save's.
    want.updated_at = b.record().updated_at;

    // Once A plays the local side and once B: the results have to be equal, or the two Macs would
    // drift apart after exchanging copies.
    for (const bool a_is_local : {true, false}) {
      const VaultData m =
          a_is_local ? merged(a.vault.data, b.vault.data) : merged(b.vault.data, a.vault.data);
      ASSERT_EQ(m.records.size(), 1u);
      EXPECT_EQ(m.records[0], want) << (a_is_local ? "A local" : "B local");
    }
  }
}

// B changes a value and changes it back (two saves, a second apart) while A
// changes another one: B's undo is the newer stamp, but of another child,
// so A's change stays whichever Mac merges.
TEST_F(ConcurrentRecordEditTest, AnUndoOnOneMacKeepsTheOthersChangeOfAnotherMember) {
  // created_at is fixed and only source varies, so putting "typed" back restores an entry equal to
  // the first one.
  const auto secured = [](std::string source) {
    FieldSecurityMetadata m;
    m.created_at = k0900;
    m.source = std::move(source);
    return m;
  };
  struct Case {
    const char* name;
    // They run in this order, each followed by a save, so B's two saves are both later than A's
    // one.
    std::function<void(Record&)> edit_a, change_b, undo_b, want;
  };
  const Case cases[] = {
      {"custom_pin on A, the password changed back on B",
       [](Record& r) { r.fields["custom_pin"] = "2222"; },
       [](Record& r) { r.fields["password"] = "temp"; },
       [](Record& r) { r.fields["password"] = "p0"; },
       [](Record& r) { r.fields["custom_pin"] = "2222"; }},
      {"the PIN's security entry on A, the password's changed back on B",
       [&](Record& r) { r.field_security_metadata["custom_pin"] = secured("typed"); },
       [&](Record& r) { r.field_security_metadata["password"] = secured("import"); },
       [&](Record& r) { r.field_security_metadata["password"] = secured("typed"); },
       [&](Record& r) { r.field_security_metadata["custom_pin"] = secured("typed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac a, b;
    share_record(a, b);
    // Extends the shared state before the edits begin. The PIN and the password's security entry
    // then exist on both Macs, and the cases change existing members or add beside them.
    a.record().fields["custom_pin"] = "1111";
    a.record().field_security_metadata["password"] = secured("typed");
    save(a);
    b.vault.data = a.vault.data;
    seal(b.vault);
    // B's change and undo cancel out, so the shared record plus A's edit is the whole expected
    // result, apart from its time.
    Record want = a.record();
    c.want(want);

    c.edit_a(a.record());
    a.record().updated_at = k1000;
    save(a);
    c.change_b(b.record());
    b.record().updated_at = k1001;
    save(b);
    // This save stamps the password although its value is again "p0". If the stamp counted for the
    // whole fields map, B's map would win and bring "1111" back over A's "2222".
    c.undo_b(b.record());
    b.record().updated_at = k1100;
    save(b);
    // B's last save set the record time, and that value stays even though B's edits left no other
    // trace.
    want.updated_at = k1100;

    for (const bool a_is_local : {true, false}) {
      const VaultData m =
          a_is_local ? merged(a.vault.data, b.vault.data) : merged(b.vault.data, a.vault.data);
      ASSERT_EQ(m.records.size(), 1u);
      EXPECT_EQ(m.records[0], want) << (a_is_local ? "A local" : "B local");
    }
  }
}

// Macs whose clocks disagree by 2 s, 30 s or 5 min either way. Each edit is
// made after taking the other Mac's, so it is the later one and stays,
// whichever clock runs behind; the record's time follows it.
TEST_F(ConcurrentRecordEditTest, AnEditAfterTakingTheOthersStaysWhateverTheClocks) {
  using std::chrono::seconds;
  for (const seconds skew :
       {seconds{-2}, seconds{2}, seconds{-30}, seconds{30}, seconds{-300}, seconds{300}}) {
    SCOPED_TRACE(skew.count());
    // The true time, kept apart from clock_, which the edits set to whichever Mac is acting. Only
    // this variable moves steadily forward.
    TimePoint shared = clock_.now();
    Mac a, b;
    share_record(a, b);
    // Edits the password as the record command does, on the Mac's own clock.
    const auto edit = [&](Mac& mac, seconds offset, const char* password) {
      // With a skew of -30 and a start at T, A writes updated_at T+1 and saves at T+2. B then
      // edits at true time T+2, but its clock reads T-28 and it saves at T-27. By the clocks B's
      // edit looks older than the one it was made on, and it still has to win.
      shared += seconds{1};
      clock_.set(shared + offset);
      mac.record().fields["password"] = password;
      mac.record().updated_at = now_rfc3339();
      mac.vault.data.updated_at = now_rfc3339();
      save(mac);
    };
    const auto take = [&](Mac& into, const Mac& from) {
      // The taking Mac is the local side. It seals the result without a save, so the password it
      // received is not stamped again as an edit of its own.
      into.vault.data = merged(into.vault.data, from.vault.data);
      seal(into.vault);
    };
    edit(a, seconds{0}, "a-1");
    take(b, a);
    edit(b, skew, "b-1");
    take(a, b);
    EXPECT_EQ(a.record().fields.at("password"), "b-1");
    // The time follows the edit even when that means going back: with B's clock behind, B's
    // earlier text replaces A's later one on both Macs.
    EXPECT_EQ(a.record().updated_at, b.record().updated_at);
    // The reverse direction. With B 300 seconds ahead, A's clock is still far behind B's stamp
    // when A edits again, so A's new stamp must be placed after the one it took over and not
    // simply read from its clock.
    edit(a, seconds{0}, "a-2");
    take(b, a);
    EXPECT_EQ(b.record().fields.at("password"), "a-2");
    EXPECT_EQ(b.record().updated_at, a.record().updated_at);
  }
}

// B takes A's edit, then deletes the record on its own clock, into the bin
// or for good (into the bin, then out of it): the deletion is the later
// change and stays on both Macs, whichever clock runs behind.
TEST_F(ConcurrentRecordEditTest, ADeletionAfterTakingTheEditStaysWhateverTheClocks) {
  using std::chrono::seconds;
  for (const bool for_good : {false, true}) {
    for (const seconds skew :
         {seconds{-2}, seconds{2}, seconds{-30}, seconds{30}, seconds{-300}, seconds{300}}) {
      SCOPED_TRACE(std::to_string(skew.count()) + (for_good ? " s, for good" : " s, into the bin"));
      TimePoint shared = clock_.now();
      Mac a, b;
      share_record(a, b);
      // Advances the true time by a second and shows the acting Mac's clock, with its skew, to the
      // code under test.
      const auto at = [&](seconds offset) {
        shared += seconds{1};
        clock_.set(shared + offset);
      };
      const auto take = [&](Mac& into, const Mac& from) {
        into.vault.data = merged(into.vault.data, from.vault.data);
        seal(into.vault);
      };
      at(seconds{0});
      a.record().fields["password"] = "a-1";
      a.record().updated_at = now_rfc3339();
      save(a);
      take(b, a);
      // As the record and bin commands do it, each step saved.
      at(skew);
      VaultData& data = b.vault.data;
      RecycleBinEntry entry;
      entry.id = kId;
      // Copied into the entry before the list is cleared; afterwards the entry is the only place
      // that holds the record.
      entry.record = data.records.at(0);
      data.records.clear();
      entry.deleted_at = now_rfc3339();
      entry.purge_at = purge_time_after(utc_now());
      data.recycle_bin.push_back(std::move(entry));
      // Saved on its own even when the record is to go for good, so the move into the bin and the
      // removal from it get separate stamps, as two commands would give them.
      save(b);
      if (for_good) {
        at(skew);
        data.recycle_bin.clear();
        // An emptied bin alone does not tell the other Mac about a deletion. The marker does, and
        // its time again comes from B's clock.
        record_sync_tombstone(data, "record", kId);
        save(b);
      }

      // A has not seen the bin entry in between: it goes straight from the active record to B's
      // final state.
      take(a, b);
      // Merging back checks the other direction: what A now holds must not revive the record on B.
      take(b, a);
      for (const Mac* mac : {&a, &b}) {
        SCOPED_TRACE(mac == &a ? "A" : "B");
        EXPECT_TRUE(mac->vault.data.records.empty());
        // Deleted for good, the record is in neither list; otherwise it sits in the bin exactly
        // once on both Macs.
        EXPECT_EQ(mac->vault.data.recycle_bin.size(), for_good ? 0u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace quillmar

/*
 * Checks the repair of a vault document: missing ids, times and catalogue entries are filled in,
 * settings are brought into range, old records are converted, and lists are sorted and limited.
 * Many tests build a VaultData with a few defects, run normalize_vault and compare the outcome;
 * several of its rules are also tested through smaller functions. The steps depend on each other,
 * since built-in categories and templates must exist before old records can refer to them. Where a
 * result depends on the time, the fixture's clock stands still until a test moves it.
 */
#include "vault/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "document/catalog.h"
#include "vault/record_views.h"
#include "vault_support.h"

namespace quillmar {
namespace {

using testing::at;
using testing::field;
using testing::FixedClockTest;

Category category(std::string id, std::string name, std::int32_t sort_order = 0,
                  std::string icon = "tag") {
  Category c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.icon = std::move(icon);
  c.sort_order = sort_order;
  return c;
}

// Takes the colour that belongs to the type, so that normalisation has no reason to change it;
// tests about colours set their own.
Template plain_template(std::string id, std::string type) {
  Template t;
  t.id = std::move(id);
  t.type = std::move(type);
  t.color = template_color(t.type);
  return t;
}

std::vector<std::string> types_of(const std::vector<Template>& templates) {
  std::vector<std::string> types;
  for (const Template& t : templates) types.push_back(t.type);
  return types;
}

class Normalize : public FixedClockTest {};

TEST_F(Normalize, DocumentIdentityVersionsAndTimes) {
  struct Case {
    const char* name;
    std::uint32_t version_in, version_out;
    std::string vault_id, created_at, updated_at;
    std::string created_out, updated_out;
  };
  // Versions only go up: 1 becomes 3, while 5 stays. An empty updated_at takes created_at and not
  // the clock, so the second case ends with 2020 in both.
  const Case cases[] = {
      {"old version, no identity", 1, 3, "", "", "", std::string(kNow), std::string(kNow)},
      {"newer version stays", 5, 5, "v", "2020-01-01T00:00:00Z", "", "2020-01-01T00:00:00Z",
       "2020-01-01T00:00:00Z"},
      {"stamps kept", 3, 3, "v", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z",
       "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    data.vault_data_version = c.version_in;
    data.vault_id = c.vault_id;
    data.created_at = c.created_at;
    data.updated_at = c.updated_at;
    data.sync_metadata.schema_version = 0;
    data.sync_metadata.security_epoch = 0;
    normalize_vault(data);
    EXPECT_EQ(data.vault_data_version, c.version_out);
    if (c.vault_id.empty()) {
      EXPECT_EQ(data.vault_id.size(), 36u);
    } else {
      EXPECT_EQ(data.vault_id, c.vault_id);
    }
    EXPECT_EQ(data.created_at, c.created_out);
    EXPECT_EQ(data.updated_at, c.updated_out);
    EXPECT_EQ(data.sync_metadata.schema_version, 1u);
    EXPECT_EQ(data.sync_metadata.security_epoch, 1u);
  }
}

TEST_F(Normalize, SettingsComeBackIntoRange) {
  struct Case {
    const char* name;
    std::function<void(VaultData&)> set;
    std::function<bool(const VaultData&)> holds;
  };
  // Numbers out of range move to the nearer end: 10 stale days become 30 and 5000 become 3650, a
  // reminder interval of 0 becomes 1. A provider name has no nearest value, so one that does not
  // match exactly, letter case included, falls back to quillmar_proxy.
  const Case cases[] = {
      {"stale days below range", [](VaultData& d) { d.password_health.stale_password_days = 10; },
       [](const VaultData& d) { return d.password_health.stale_password_days == 30; }},
      {"stale days above range", [](VaultData& d) { d.password_health.stale_password_days = 5000; },
       [](const VaultData& d) { return d.password_health.stale_password_days == 3650; }},
      {"empty scoring version", [](VaultData& d) { d.password_health.scoring_version.clear(); },
       [](const VaultData& d) {
         return d.password_health.scoring_version == "quillmar-health-v1";
       }},
      {"reminder interval 0",
       [](VaultData& d) { d.password_health.account_breach.remind_every_days = 0; },
       [](const VaultData& d) { return d.password_health.account_breach.remind_every_days == 1; }},
      {"reminder interval 4000",
       [](VaultData& d) { d.password_health.account_breach.remind_every_days = 4000; },
       [](const VaultData& d) {
         return d.password_health.account_breach.remind_every_days == 3650;
       }},
      {"provider differing in case",
       [](VaultData& d) { d.password_health.account_breach.provider = "HIBP_API_KEY"; },
       [](const VaultData& d) {
         return d.password_health.account_breach.provider == "quillmar_proxy";
       }},
      {"known provider kept",
       [](VaultData& d) { d.password_health.account_breach.provider = "hibp_api_key"; },
       [](const VaultData& d) {
         return d.password_health.account_breach.provider == "hibp_api_key";
       }},
      {"full address consent needs the stealer-log check",
       [](VaultData& d) { d.password_health.stealer_log.full_email_authorized = true; },
       [](const VaultData& d) { return !d.password_health.stealer_log.full_email_authorized; }},
      {"app lock with a blank hash",
       [](VaultData& d) {
         d.app_lock = {true, "   "};
       },
       [](const VaultData& d) {
         // A hash of spaces counts as none. Both parts are reset, so no enabled lock remains
         // without a hash to check against.
         return d.app_lock == AppLockSettings{false, ""};
       }},
      {"app lock with a hash",
       [](VaultData& d) {
         d.app_lock = {true, "h"};
       },
       [](const VaultData& d) {
         return d.app_lock == AppLockSettings{true, "h"};
       }},
      {"both backup targets",
       [](VaultData& d) {
         d.backup_settings.local.keep_latest = 0;
         d.backup_settings.remote.keep_latest = 500;
       },
       [](const VaultData& d) {
         // Zero gives 30 and not the lowest valid count, whereas 500 is cut to the upper limit of
         // 100.
         return d.backup_settings.local.keep_latest == 30 &&
                d.backup_settings.remote.keep_latest == 100;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    c.set(data);
    normalize_vault(data);
    EXPECT_TRUE(c.holds(data));
  }
}

TEST(NormalizeBackupTarget, Rules) {
  struct Case {
    std::string trigger;
    std::uint32_t interval, keep;
    std::string dir;
    std::string trigger_out;
    std::uint32_t interval_out, keep_out;
    std::string dir_out;
  };
  // The trigger must match exactly, so "Interval" turns into on_change just as the empty text
  // does. An interval of 0 becomes 60, while 1 stands. White space around the directory is
  // removed, including U+3000, the wide ideographic space.
  const Case cases[] = {
      {"interval", 15, 7, "/b", "interval", 15, 7, "/b"},
      {"Interval", 0, 0, " \t/b ", "on_change", 60, 30, "/b"},
      {"", 1, 100, "\u3000/b\u3000", "on_change", 1, 100, "/b"},
      {"on_change", 60, 101, "", "on_change", 60, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger + "/" + c.dir);
    BackupAutomationTarget target;
    target.trigger = c.trigger;
    target.interval_minutes = c.interval;
    target.keep_latest = c.keep;
    target.backup_dir = c.dir;
    normalize_backup_target(target);
    EXPECT_EQ(target.trigger, c.trigger_out);
    EXPECT_EQ(target.interval_minutes, c.interval_out);
    EXPECT_EQ(target.keep_latest, c.keep_out);
    EXPECT_EQ(target.backup_dir, c.dir_out);
  }
}

TEST_F(Normalize, EmptyDocumentGetsTheCatalogue) {
  VaultData data;
  normalize_vault(data);
  EXPECT_EQ(data.categories.size(), 9u);
  EXPECT_EQ(types_of(data.templates), types_of(system_templates()));
  // A category can get its default only when the templates are already in place, so an empty id
  // here would point to a wrong order of steps.
  for (const Category& c : data.categories) {
    EXPECT_FALSE(c.default_template_id.empty()) << c.name;
  }
}

// A user template of type website takes the place of the built-in one, and a type listed as
// deleted is not added again; without that list each run would undo the deletion.
TEST_F(Normalize, BuiltInTemplatesRespectDeletionsAndCustomTypes) {
  VaultData data;
  data.categories = {category("c", "网站")};
  data.templates = {plain_template("mine", "website")};
  data.deleted_system_template_types = {"wifi"};
  normalize_vault(data);

  EXPECT_EQ(data.categories.size(), 1u) << "a non-empty list is never completed";
  const auto types = types_of(data.templates);
  EXPECT_EQ(std::count(types.begin(), types.end(), "website"), 1);
  EXPECT_EQ(data.templates.front().id, "mine");
  EXPECT_EQ(std::count(types.begin(), types.end(), "wifi"), 0);
  // The user's own template and twelve built-in ones, added behind it.
  EXPECT_EQ(types.size(), 13u);
  EXPECT_EQ(data.categories.front().default_template_id, "mine");
}

TEST_F(Normalize, CategoryIconsAndOrder) {
  VaultData data;
  // An icon is judged without its outer spaces but stored with them, so " key " passes unchanged.
  // A refused one is replaced by the icon that goes with the category's name.
  data.categories = {
      category("1", "钱包", 2, "no-such-icon"),
      category("2", "b", 1, "wallet"),
      category("3", "a", 1, " key "),
      category("4", "z", 0, ""),
  };
  normalize_vault(data);
  std::vector<std::string> order, icons;
  for (const Category& c : data.categories) {
    order.push_back(c.id);
    icons.push_back(c.icon);
  }
  // The sort order decides first and the name breaks ties: 4 has order 0, then 3 ("a") and 2 ("b")
  // share order 1, and 1 comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"4", "3", "2", "1"}));
  // Only a refused icon is replaced; an accepted one is left as stored.
  EXPECT_EQ(icons, (std::vector<std::string>{"", " key ", "wallet", category_icon("钱包")}));
}

// An unusable colour gives way to the one of the type, while a valid one is only trimmed and put
// in capitals. The api_key field of a system template becomes sensitive even when it was stored
// without the flag, so old documents gain the protection too.
TEST_F(Normalize, TemplateColoursFieldsAndTheApiKeyFlag) {
  VaultData data;
  Template bad_colour = plain_template("t1", "server");
  bad_colour.color = "red";
  Template lower_colour = plain_template("t2", "custom");
  lower_colour.color = " #a1b2c3 ";
  lower_colour.fields = {field(" Token ", "Token")};
  Template system_api = plain_template("t3", "api_key");
  system_api.is_system = true;
  system_api.fields = {field("api_key", "API Key"), field("api_key", "Again")};
  Template user_api = plain_template("t4", "api_key");
  user_api.fields = {field("api_key", "API Key")};
  // These four keep their places at the front and missing built-in templates follow, which is why
  // the checks can use fixed indexes.
  data.templates = {bad_colour, lower_colour, system_api, user_api};
  normalize_vault(data);

  EXPECT_EQ(data.templates[0].color, template_color("server"));
  EXPECT_EQ(data.templates[1].color, "#A1B2C3");
  EXPECT_EQ(data.templates[1].fields.at(0).key, "token");
  EXPECT_TRUE(data.templates[2].fields.at(0).sensitive);
  // The second field of the shared key is split off under a new key with a copy of the key's
  // value, so it stays secret too.
  EXPECT_NE(data.templates[2].fields.at(1).key, "api_key");
  EXPECT_TRUE(data.templates[2].fields.at(1).sensitive) << "the split copy stays secret";
  EXPECT_FALSE(data.templates[3].fields.at(0).sensitive) << "user templates keep their flag";
}

TEST(NormalizeProjectOrder, Table) {
  struct Case {
    std::vector<std::int32_t> orders;
    std::vector<std::string> ids_out;
    std::vector<std::int32_t> orders_out;
  };
  // When all orders are 0, nothing tells the projects apart and each gets its position. Otherwise
  // they are sorted by the stored numbers, which stay as they are: {5, 0, 5} gives p1, p0, p2 with
  // 0, 5, 5, where p0 stays ahead of p2.
  const Case cases[] = {
      {{0, 0, 0}, {"p0", "p1", "p2"}, {0, 1, 2}},
      {{5, 0, 5}, {"p1", "p0", "p2"}, {0, 5, 5}},
      {{7}, {"p0"}, {7}},
      {{0}, {"p0"}, {0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Project> projects;
    for (std::int32_t order : c.orders) {
      Project p;
      p.id = "p" + std::to_string(projects.size());
      p.sort_order = order;
      projects.push_back(p);
    }
    normalize_project_order(projects);
    std::vector<std::string> ids;
    std::vector<std::int32_t> orders;
    for (const Project& p : projects) {
      ids.push_back(p.id);
      orders.push_back(p.sort_order);
    }
    EXPECT_EQ(ids, c.ids_out);
    EXPECT_EQ(orders, c.orders_out);
  }
}

// Categories are found by name and templates by type. Of the two categories named 网站 the first is
// taken. Nothing here matches a server, so the first element of each list steps in. The fallback
// is for a missing match, not for an empty id, which is returned as it stands.
TEST(LegacyRecordTargets, FirstMatchElseFirstElseEmpty) {
  VaultData data;
  data.categories = {category("x", "甲"), category("web", "网站"), category("web2", "网站"),
                     category("", "其他")};
  data.templates = {plain_template("t-free", "free_text"), plain_template("t-web", "website")};
  const LegacyRecordTargets targets = legacy_record_targets(data);
  EXPECT_EQ(targets.website_category_id, "web");
  EXPECT_EQ(targets.website_template_id, "t-web");
  EXPECT_EQ(targets.server_category_id, "x") << "no match: the first element";
  EXPECT_EQ(targets.server_template_id, "t-free");
  EXPECT_EQ(targets.other_category_id, "") << "a match with an empty id";
  EXPECT_EQ(targets.free_text_template_id, "t-free");

  EXPECT_EQ(legacy_record_targets(VaultData{}).website_category_id, "");
}

class NormalizeRecord : public FixedClockTest {
 protected:
  // Six different ids, so that a result shows which target was used.
  const LegacyRecordTargets targets_{"c-web", "t-web", "c-srv", "t-srv", "c-other", "t-free"};
};

TEST_F(NormalizeRecord, TargetsFollowTheOldKind) {
  using K = RecordCategoryKind;
  struct Case {
    const char* name;
    std::optional<RecordCategoryKind> kind;
    std::string category_id, template_id;
    std::string category_out, template_out;
  };
  // The two ids are treated as a pair: if either is empty both are replaced, and the "mine" of a
  // half-filled record is given up rather than combined with a category or template that may not
  // fit it.
  const Case cases[] = {
      {"website", K::website_password, "", "", "c-web", "t-web"},
      {"server", K::server_password, "", "", "c-srv", "t-srv"},
      {"database", K::database_password, "", "", "c-other", "t-free"},
      {"no kind", std::nullopt, "", "", "c-other", "t-free"},
      {"category only", K::website_password, "mine", "", "c-web", "t-web"},
      {"template only", K::server_password, "", "mine", "c-srv", "t-srv"},
      {"both set", K::server_password, "c", "t", "c", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.category = c.kind;
    record.category_id = c.category_id;
    record.template_id = c.template_id;
    normalize_record(record, targets_);
    EXPECT_EQ(record.category_id, c.category_out);
    EXPECT_EQ(record.template_id, c.template_out);
    // The old kind is removed even when both ids were already set, so it cannot steer a later run.
    EXPECT_FALSE(record.category.has_value());
  }
}

TEST_F(NormalizeRecord, OldValuesMoveIntoFields) {
  using Fields = RecordFields;
  struct Case {
    const char* name;
    Fields fields;
    std::string username, url_or_host, secret, notes;
    Fields fields_out;
  };
  // One filled old value is enough to write all five keys, empty ones included, and the address
  // goes into both url and host. A record that already has fields keeps exactly those: {"a", "1"}
  // comes out alone, and alice, h, pw and n are dropped, not merged.
  const Case cases[] = {
      {"username and address only",
       {},
       "alice",
       "db.example",
       "",
       "",
       {{"username", "alice"},
        {"url", "db.example"},
        {"host", "db.example"},
        {"password", ""},
        {"notes", ""}}},
      {"secret only",
       {},
       "",
       "",
       "pw",
       "",
       {{"username", ""}, {"url", ""}, {"host", ""}, {"password", "pw"}, {"notes", ""}}},
      {"existing fields win", {{"a", "1"}}, "alice", "h", "pw", "n", {{"a", "1"}}},
      {"nothing to move", {}, "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.category = RecordCategoryKind::database_password;
    record.fields = c.fields;
    record.username = c.username;
    record.url_or_host = c.url_or_host;
    record.secret = c.secret;
    record.notes = c.notes;
    normalize_record(record, targets_);
    EXPECT_EQ(record.fields, c.fields_out);
    EXPECT_EQ(record.category_id, "c-other");
    EXPECT_EQ(record.template_id, "t-free");
    // The old members are emptied in each case, even when their values were not used, so no second
    // copy of a secret stays in the record.
    EXPECT_TRUE(record.username.empty() && record.url_or_host.empty() && record.secret.empty() &&
                record.notes.empty());
  }
}

TEST_F(NormalizeRecord, IdentityAndTimes) {
  Record fresh;
  normalize_record(fresh, targets_);
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.created_at, kNow);
  EXPECT_EQ(fresh.updated_at, kNow);

  Record stamped;
  stamped.id = "r";
  stamped.created_at = "2020-01-01T00:00:00Z";
  // updated_at follows created_at and not the clock; otherwise normalising an old record would
  // make it look freshly edited.
  normalize_record(stamped, targets_);
  EXPECT_EQ(stamped.id, "r");
  EXPECT_EQ(stamped.updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(Normalize, LegacyRecordsUseTheCatalogueAddedInTheSameRun) {
  VaultData data;
  Record old;
  old.id = "r";
  old.category = RecordCategoryKind::website_password;
  old.username = "alice";
  data.records = {old};
  // The record has to point at the category and template that this same run adds. If records were
  // converted first, both lists would still be empty and so would the ids.
  normalize_vault(data);
  const Record& record = data.records.front();
  const auto web_category = std::find_if(data.categories.begin(), data.categories.end(),
                                         [](const Category& c) { return c.name == "网站"; });
  ASSERT_NE(web_category, data.categories.end());
  EXPECT_EQ(record.category_id, web_category->id);
  EXPECT_EQ(record.template_id, website_template_id(data.templates));
  EXPECT_EQ(record.fields.at("username"), "alice");
}

class NormalizeRecycleBin : public FixedClockTest {
 protected:
  // The entry's own id is not set, so normalisation has to take it from the record.
  static RecycleBinEntry entry(std::string record_id, std::string deleted_at,
                               std::string purge_at) {
    RecycleBinEntry e;
    e.record.id = std::move(record_id);
    e.deleted_at = std::move(deleted_at);
    e.purge_at = std::move(purge_at);
    return e;
  }
};

TEST_F(NormalizeRecycleBin, MissingTimesAreFilledIn) {
  struct Case {
    const char* name;
    std::string deleted_at, purge_at;
    std::string deleted_out, purge_out;
  };
  // An empty purge time becomes thirty days after the deletion, in UTC and whole seconds: 08:00 at
  // +02:00 is 06:00 UTC, which gives 2026-06-30T06:00:00Z. The deletion time stays as written,
  // even when unreadable; in that case the thirty days run from the clock, from 2026-06-01 to
  // 2026-07-01.
  const Case cases[] = {
      {"no times", "", "", std::string(kNow), "2026-07-01T12:00:00Z"},
      {"deletion time kept, nanoseconds dropped", "2026-05-31T08:00:00.123456789Z", "",
       "2026-05-31T08:00:00.123456789Z", "2026-06-30T08:00:00Z"},
      {"offset folded into UTC", "2026-05-31T08:00:00+02:00", "", "2026-05-31T08:00:00+02:00",
       "2026-06-30T06:00:00Z"},
      {"unreadable deletion time: from now", "yesterday", "", "yesterday", "2026-07-01T12:00:00Z"},
      {"purge time kept", "", "2030-01-01T00:00:00Z", std::string(kNow), "2030-01-01T00:00:00Z"},
      // Thirty days past the last representable second stop at that second.
      {"near the end of the range", "9999-12-20T00:00:00Z", "", "9999-12-20T00:00:00Z",
       "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    data.recycle_bin = {entry("r", c.deleted_at, c.purge_at)};
    normalize_vault(data);
    ASSERT_EQ(data.recycle_bin.size(), 1u);
    const RecycleBinEntry& e = data.recycle_bin.front();
    EXPECT_EQ(e.id, "r") << "the record's id";
    EXPECT_EQ(e.deleted_at, c.deleted_out);
    EXPECT_EQ(e.purge_at, c.purge_out);
    EXPECT_FALSE(e.record.template_id.empty()) << "the record is normalised too";
  }
}

// Exchanges and merges normalise the copies they open: a purge there would
// follow whichever computer's clock opened them. The unlock purges.
TEST_F(NormalizeRecycleBin, DueEntriesAreLeftToTheUnlock) {
  VaultData data;
  // Stands at the exact nanosecond at which the first entry falls due, so both entries are ripe
  // for purging and still have to stay, without a tombstone.
  clock_.set(at("2026-06-01T12:00:00.000000007Z"));
  data.recycle_bin = {
      entry("due", "2026-05-01T00:00:00Z", "2026-06-01T12:00:00.000000007Z"),
      // Filled in from its deletion time, already past.
      entry("old", "2026-04-01T00:00:00Z", ""),
  };
  normalize_vault(data);
  EXPECT_EQ(data.recycle_bin.size(), 2u);
  EXPECT_EQ(data.recycle_bin[1].purge_at, "2026-05-01T00:00:00Z");
  EXPECT_TRUE(data.sync_tombstones.empty());
}

TEST_F(NormalizeRecycleBin, ClockAtTheEndsOfItsRangeNeitherWrapsNorFails) {
  // The largest signed 128-bit count, 2^127 - 1, built as (2^126 - 1) * 2 + 1 so that no step
  // leaves the range. The smallest is its negative less one.
  const TimePoint last{Nanos{((NanoCount{1} << 126) - 1) * 2 + 1}};
  const TimePoint first{Nanos{-(((NanoCount{1} << 126) - 1) * 2 + 1) - 1}};

  clock_.set(last);
  VaultData late;
  late.recycle_bin = {entry("a", "unreadable", ""), entry("b", "2026-01-01T00:00:00Z", "")};
  LoginHistoryEntry login;
  login.occurred_at = "9999-12-31T23:59:59Z";
  late.login_history = {login};
  // Adding thirty days to this clock would overflow, so the sum has to stop at the end of the
  // range and is written as the last second of 9999. The login is far more than 90 days before
  // this clock and is dropped.
  normalize_vault(late);
  ASSERT_EQ(late.recycle_bin.size(), 2u);
  EXPECT_EQ(late.recycle_bin.front().purge_at, "9999-12-31T23:59:59Z");
  EXPECT_TRUE(late.login_history.empty());

  clock_.set(first);
  VaultData early;
  early.recycle_bin = {entry("a", "unreadable", "")};
  login.occurred_at = "0001-01-01T00:00:00Z";
  early.login_history = {login};
  // Subtracting 90 days from the first moment would overflow as well. If it wrapped into the far
  // future, each login would look too old; the limit stops at the start of the range instead.
  normalize_vault(early);
  ASSERT_EQ(early.recycle_bin.size(), 1u);
  EXPECT_EQ(early.recycle_bin.front().purge_at, "0001-01-01T00:00:00Z");
  EXPECT_EQ(early.login_history.size(), 1u) << "nothing is old before the start of time";
}

class NormalizeLoginHistory : public FixedClockTest {
 protected:
  static LoginHistoryEntry login(std::string id, std::string occurred_at) {
    LoginHistoryEntry e;
    e.id = std::move(id);
    e.occurred_at = std::move(occurred_at);
    return e;
  }
};

TEST_F(NormalizeLoginHistory, AgeLimit) {
  struct Case {
    const char* name;
    std::string occurred_at;
    bool kept;
  };
  // Ninety days before the fixed clock is 2026-03-03T12:00:00Z, and a readable time has to be
  // later than that: one nanosecond after it is kept, the exact moment is dropped. A time that
  // cannot be read, such as one with month 13, is no proof of age, so its entry stays.
  const Case cases[] = {
      {"89 days", "2026-03-04T12:00:00Z", true},
      {"one nanosecond short of 90 days", "2026-03-03T12:00:00.000000001Z", true},
      {"exactly 90 days", "2026-03-03T12:00:00Z", false},
      {"older", "2020-01-01T00:00:00Z", false},
      {"in the future", "2030-01-01T00:00:00Z", true},
      {"unreadable", "2026-13-01T00:00:00Z", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    data.login_history = {login("e", c.occurred_at)};
    normalize_vault(data);
    EXPECT_EQ(data.login_history.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(NormalizeLoginHistory, NewestFirstAndAtMostAThousand) {
  VaultData data;
  // Seven and 1500 have no common factor, so the stride meets each second from 0 to 1499 exactly
  // once but out of order, which gives the sort real work.
  for (int i = 0; i < 1500; ++i) {
    // Seconds 00..59 of minutes 00..24, shuffled by a stride.
    const int s = (i * 7) % 1500;
    char text[32];
    std::snprintf(text, sizeof text, "2026-05-31T10:%02d:%02dZ", s / 60, s % 60);
    data.login_history.push_back(login(std::to_string(s), text));
  }
  data.login_history.push_back(login("same-a", "2026-05-31T11:00:00Z"));
  data.login_history.push_back(login("same-b", "2026-05-31T11:00:00Z"));
  normalize_vault(data);

  ASSERT_EQ(data.login_history.size(), 1000u);
  EXPECT_EQ(data.login_history[0].id, "same-a") << "equal times keep their order";
  EXPECT_EQ(data.login_history[1].id, "same-b");
  EXPECT_EQ(data.login_history[2].id, "1499");
  // The two entries of 11:00 take the first places and leave 998 for the numbered ones, 1499 down
  // to 502. The list must be sorted before it is cut, or the wrong entries would be lost.
  EXPECT_EQ(data.login_history.back().id, "502");
  EXPECT_TRUE(
      std::is_sorted(data.login_history.begin(), data.login_history.end(),
                     [](const auto& a, const auto& b) { return a.occurred_at > b.occurred_at; }));
}

TEST_F(Normalize, DraftsAndRemindersAreStamped) {
  VaultData data;
  data.drafts = {VaultDraft{}};
  Reminder bare;
  // Emptied by hand, so that the values checked below come from normalisation, whatever a new
  // Reminder starts with.
  bare.repeat.clear();
  bare.message_template.clear();
  Reminder set;
  set.id = "r";
  set.created_at = "2020-01-01T00:00:00Z";
  set.repeat = "monthly";
  set.message_template = "m";
  data.reminders = {bare, set};
  normalize_vault(data);

  const VaultDraft& draft = data.drafts.front();
  EXPECT_EQ(draft.id.size(), 36u);
  EXPECT_EQ(draft.created_at, kNow);
  EXPECT_EQ(draft.updated_at, kNow);

  EXPECT_EQ(data.reminders[0].id.size(), 36u);
  EXPECT_EQ(data.reminders[0].created_at, kNow);
  EXPECT_EQ(data.reminders[0].updated_at, kNow);
  EXPECT_EQ(data.reminders[0].repeat, "none");
  EXPECT_EQ(data.reminders[0].message_template, "记录即将到期，请检查续费。");
  EXPECT_EQ(data.reminders[1].id, "r");
  EXPECT_EQ(data.reminders[1].updated_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(data.reminders[1].repeat, "monthly");
  EXPECT_EQ(data.reminders[1].message_template, "m");
}

// Ids and times made up in the first run must be accepted by the second, or each pass would alter
// the document again. The input therefore mixes an old record, blank elements, projects with equal
// order and unsorted tombstones.
TEST_F(Normalize, SecondRunChangesNothing) {
  VaultData data;
  Record old;
  old.category = RecordCategoryKind::server_password;
  old.secret = "pw";
  data.records = {old, Record{}};
  data.projects = {Project{}, Project{}};
  data.recycle_bin = {RecycleBinEntry{}};
  data.login_history = {LoginHistoryEntry{}, LoginHistoryEntry{}};
  data.sync_tombstones = {{"record", "b", "t2"}, {"category", "a", "t1"}};
  normalize_vault(data);
  const VaultData once = data;
  normalize_vault(data);
  EXPECT_EQ(data, once);
}

TEST(NormalizeSyncTombstones, Table) {
  using List = std::vector<SyncTombstone>;
  struct Case {
    const char* name;
    List in, out;
  };
  // One marker remains for each kind and id, the one with the greater time. Times are compared as
  // text, so "9" beats "10"; the result is right only for times written in one format. A marker
  // with a blank part is dropped. Exact comparison sorts capitals first: "Record" before "record",
  // "A" before "a".
  const Case cases[] = {
      {"same element: the greater time",
       {{"record", "a", "2026-01-01"}, {"record", "a", "2026-02-01"}},
       {{"record", "a", "2026-02-01"}}},
      {"blank parts dropped",
       {{" ", "a", "t"}, {"record", "", "t"}, {"record", "a", "\t"}, {"record", "b", "t"}},
       {{"record", "b", "t"}}},
      {"sorted by kind, id, time",
       {{"record", "b", "t"}, {"record", "a", "t"}, {"category", "z", "t"}},
       {{"category", "z", "t"}, {"record", "a", "t"}, {"record", "b", "t"}}},
      {"kind and id compared exactly",
       {{"Record", "a", "t1"}, {"record", "a", "t2"}, {"record", "A", "t3"}},
       {{"Record", "a", "t1"}, {"record", "A", "t3"}, {"record", "a", "t2"}}},
      {"times compared as text",
       {{"record", "a", "9"}, {"record", "a", "10"}},
       {{"record", "a", "9"}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List list = c.in;
    normalize_sync_tombstones(list);
    EXPECT_EQ(list, c.out);
  }
}

TEST_F(Normalize, RecordSyncTombstone) {
  VaultData data;
  data.sync_tombstones = {{"template", "t", "2020-01-01T00:00:00Z"}};
  record_sync_tombstone(data, "record", "");
  EXPECT_EQ(data.sync_tombstones.size(), 1u) << "an empty id changes nothing";

  record_sync_tombstone(data, "project", "p");
  clock_.advance(std::chrono::seconds(5));
  record_sync_tombstone(data, "project", "p");
  // The second call replaced the first marker instead of adding one, and project is sorted before
  // template. Nine decimals are written even for a whole second, which keeps the width constant
  // for comparison as text.
  EXPECT_EQ(data.sync_tombstones,
            (std::vector<SyncTombstone>{{"project", "p", "2026-06-01T12:00:05.000000000Z"},
                                        {"template", "t", "2020-01-01T00:00:00Z"}}));

  // A clock set back still replaces the older marker: the latest call wins.
  clock_.set(at("2026-01-01T00:00:00Z"));
  // normalize_sync_tombstones keeps the greater time, which here would be the one from June. The
  // older marker therefore has to be taken out before the new one goes in.
  record_sync_tombstone(data, "project", "p");
  EXPECT_EQ(data.sync_tombstones.front().deleted_at, "2026-01-01T00:00:00.000000000Z");
}

TEST(NormalizeTemplateFieldKey, Table) {
  struct Case {
    std::string in, out;
  };
  // Outer white space goes, capitals become small, each other character outside a-z, 0-9 and
  // underscore becomes one underscore, and outer underscores are cut. "ÄB" thus goes through "_b"
  // to "b", and 密码 through "__" to an empty key. Inner underscores are not merged, and an invalid
  // byte counts as one character.
  const Case cases[] = {
      {"  User Name ", "user_name"},
      {"api_key", "api_key"},
      {"_a__b_", "a__b"},
      {"__", ""},
      {"密码", ""},
      {"a密b", "a_b"},
      {"\u3000Key\u00a0", "key"},
      {"e-mail", "e_mail"},
      {"ÄB", "b"},
      {"x\xff"
       "y",
       "x_y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_template_field_key(c.in), c.out) << c.in;
  }
}

TEST(FieldKeyNumber, Table) {
  // Only the exact prefix "field_" followed by digits carries a number. 0 stands for field_0 and
  // for no number alike, which does no harm when the highest number is wanted. The long
  // zero-padded key also gives 0, although its digits spell 9.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"field_10", 10}, {"field_0", 0}, {"field_", 0},   {"field_1a", 0},
      {"field_-1", 0},  {"Field_3", 0}, {"xfield_3", 0}, {"field_0000000000000000009", 0},
  };
  for (const auto& [key, number] : cases) EXPECT_EQ(field_key_number(key), number) << key;
}

// Two fields of one key (an editor that counted fields made them): the later
// one gets a key above every number in use, and every record, binned record
// and draft of the template keeps its value under both keys.
TEST_F(Normalize, TwoFieldsOfOneKeyAreSplitWithoutLosingAValue) {
  VaultData data;
  Template custom = plain_template("t1", "custom");
  custom.fields = {field("title", "标题"), field("field_2", "部门"), field("field_10", "座位号"),
                   field("field_10", "安全问题答案", "text", true)};
  Template other = plain_template("t2", "custom");
  other.fields = {field("field_10", "Other")};
  data.templates = {custom, other};
  Record seat = Record::make_default();
  seat.id = "r1";
  seat.template_id = "t1";
  // No field of the template has the key field_12, but this record still holds a value under it.
  // The next number must pass it as well, so the highest of 2, 10 and 12 leads to 13.
  seat.fields = {{"title", "Desk"}, {"field_10", "B-12"}, {"field_12", "left over"}};
  Record elsewhere = seat;
  elsewhere.id = "r2";
  elsewhere.template_id = "t2";
  // field_40 belongs to a record of the other template and must not push the new key up to
  // field_41.
  elsewhere.fields = {{"field_10", "x"}, {"field_40", "y"}};
  data.records = {seat, elsewhere};
  RecycleBinEntry binned;
  binned.record = seat;
  binned.record.id = "r3";
  binned.record.fields = {{"field_10", "binned"}};
  data.recycle_bin = {binned};
  VaultDraft draft;
  draft.template_id = "t1";
  draft.fields = {{"field_10", "drafted"}};
  data.drafts = {draft};
  normalize_vault(data);

  const Template& repaired = data.templates.at(0);
  ASSERT_EQ(repaired.fields.size(), 4u);
  EXPECT_EQ(repaired.fields[2].key, "field_10");
  EXPECT_EQ(repaired.fields[2].label, "座位号");
  EXPECT_EQ(repaired.fields[3].key, "field_13") << "above field_12 a record still holds";
  EXPECT_EQ(repaired.fields[3].label, "安全问题答案");
  EXPECT_TRUE(repaired.fields[3].sensitive);
  EXPECT_EQ(data.records[0].fields.at("field_10"), "B-12");
  // The value is copied and not moved, since nothing in the record tells which of the two fields
  // it was entered for.
  EXPECT_EQ(data.records[0].fields.at("field_13"), "B-12");
  EXPECT_EQ(data.records[0].fields.at("field_12"), "left over");
  EXPECT_EQ(data.recycle_bin[0].record.fields.at("field_13"), "binned");
  EXPECT_EQ(data.drafts[0].fields.at("field_13"), "drafted");
  EXPECT_EQ(data.records[1].fields, (RecordFields{{"field_10", "x"}, {"field_40", "y"}}))
      << "another template's record is not touched";
  EXPECT_EQ(data.templates.at(1).fields.at(0).key, "field_10");

  const VaultData once = data;
  normalize_vault(data);
  EXPECT_EQ(data.templates, once.templates) << "a second run changes nothing";
}

// Where the shared key's value was secret, by its key or by any field holding
// it, every key that holds it after the split is masked in what the page sees;
// a shared key that was never secret stays in clear.
TEST_F(Normalize, ASplitKeepsASharedSecretMaskedUnderEveryKey) {
  struct Case {
    const char* name;
    TemplateField first;
    TemplateField second;
    bool masked;
  };
  // One secret holder is enough to mask both keys. In the second case 备注 is not flagged itself,
  // but it holds the same value as the flagged 令牌, so leaving it in clear would reveal the secret.
  const Case cases[] = {
      {"first flagged", field("field_3", "令牌", "text", true), field("field_3", "备注"), true},
      {"second flagged", field("field_3", "备注"), field("field_3", "令牌", "text", true), true},
      {"secret by key", field("password", "密码"), field("password", "确认密码"), true},
      {"password type", field("field_3", "备注"), field("field_3", "口令", "password"), true},
      {"never secret", field("field_3", "部门"), field("field_3", "座位号"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data;
    Template custom = plain_template("t1", "custom");
    custom.fields = {field("title", "标题"), c.first, c.second, field("note", "说明")};
    data.templates = {custom};
    Record record = Record::make_default();
    record.id = "r1";
    record.category_id = "c1";
    record.template_id = "t1";
    record.fields = {{"title", "Box"}, {c.first.key, "tok-e2e-77"}, {"note", "plain"}};
    data.records = {record};
    normalize_vault(data);

    const Template& repaired = data.templates.at(0);
    ASSERT_EQ(repaired.fields.size(), 4u);
    const std::string copy = repaired.fields[2].key;
    ASSERT_NE(copy, c.first.key);
    EXPECT_EQ(data.records[0].fields.at(copy), "tok-e2e-77");
    const Record shown = mask_record_secrets(data.templates, data.records[0]);
    for (const std::string& key : {std::string(c.first.key), copy}) {
      // Masking empties the value and adds an entry named with the prefix and the key, so the page
      // can tell that a value exists without receiving it. Both signs must agree under the old key
      // and the new one.
      SCOPED_TRACE(key);
      EXPECT_EQ(shown.fields.at(key).empty(), c.masked);
      EXPECT_EQ(shown.fields.contains(std::string(kSecretFieldPresentPrefix) + key), c.masked);
    }
    EXPECT_EQ(shown.fields.at("note"), "plain") << "an unshared field is not touched";
    EXPECT_FALSE(repaired.fields[3].sensitive);
    EXPECT_EQ(repaired.fields[0].sensitive, false);
  }
}

TEST(RenameDuplicateFieldKeys, AboveTheFloorAndEveryNumberInUse) {
  std::vector<TemplateField> fields = {field("a", "A"), field("a", "A2"), field("field_4", "F"),
                                       field("a", "A3")};
  // New numbers start above the given floor and above each number among the fields: with floor 2
  // and field_4 present, the first is field_5 and the next field_6. The first holder of "a" keeps
  // its key. The returned pairs of old and new key tell which values need copying.
  const auto renamed = rename_duplicate_field_keys(fields, 2);
  EXPECT_EQ(renamed,
            (std::vector<std::pair<std::string, std::string>>{{"a", "field_5"}, {"a", "field_6"}}));
  EXPECT_EQ(fields[1].key, "field_5");
  EXPECT_EQ(fields[3].key, "field_6");
  std::vector<TemplateField> unique = {field("a", "A"), field("b", "B")};
  EXPECT_TRUE(rename_duplicate_field_keys(unique, 9).empty());
}

TEST(NormalizeTemplateFields, SortRenumberAndDrop) {
  auto with_order = [](TemplateField f, std::int32_t order) {
    f.sort_order = order;
    return f;
  };
  TemplateField untyped = field("c", "C", "");
  untyped.placeholder = "kept";
  untyped.options = {"x"};
  untyped.sensitive = true;
  untyped.required = true;
  // Sorted by their order the fields are 密码, B, d and C, at positions 0 to 3, and these positions
  // become the new numbers. 密码 then drops out for want of a usable key and d for its blank label,
  // so b keeps 1 and c keeps 3. The two fields of order 2 stay in the given sequence.
  const auto out = normalize_template_fields({
      with_order(untyped, 3),
      with_order(field("密码", "Chinese key"), 1),
      with_order(field(" B ", "B", "url"), 2),
      with_order(field("d", "   "), 2),
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "b");
  EXPECT_EQ(out[0].field_type, "url");
  EXPECT_EQ(out[0].sort_order, 1);
  EXPECT_EQ(out[1].key, "c");
  EXPECT_EQ(out[1].field_type, "text");
  EXPECT_EQ(out[1].sort_order, 3) << "dropped fields keep their positions";
  EXPECT_EQ(out[1].label, "C");
  EXPECT_EQ(out[1].placeholder, "kept");
  EXPECT_EQ(out[1].options, std::vector<std::string>{"x"});
  EXPECT_TRUE(out[1].sensitive && out[1].required);
}

}  // namespace
}  // namespace quillmar

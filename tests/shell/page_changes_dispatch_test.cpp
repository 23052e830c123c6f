// The page's patches: for each kind of command, the view held before with
// get_vault_changes' patch applied is the view get_vault_data gives after;
// a change the page did not make through a command hands it the whole view.
#include <functional>
#include <nlohmann/json.hpp>

#include "storage/save.h"
#include "vault_app_fixture.h"

namespace quillmar::testing {
namespace {

using nlohmann::json;

// What the page does with an answer of get_vault_changes (ui/src/logic/vaultPatch.ts).
void apply_changes(json& held, const json& changes) {
  // A full answer is a view in itself, so nothing held before survives it, the stamps included.
  if (changes.at("full").get<bool>()) {
    held = changes;
    return;
  }
  // Copied out first, because held is overwritten with the patch further down and the patch
  // carries just the touched records.
  json records = held.at("records");
  // An id the page never held is passed over: a record added and deleted between two asks is
  // listed here too. The break matters, as erase invalidates the iterator.
  for (const auto& removed : changes.at("removed_record_ids")) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if ((*it).at("id") == removed) {
        records.erase(it);
        break;
      }
    }
  }
  // A known record is replaced where it stands and a new one goes to the end. The position counts,
  // since JSON arrays compare equal only in the same order.
  for (const auto& record : changes.at("records")) {
    bool replaced = false;
    for (auto& mine : records) {
      if (mine.at("id") == record.at("id")) {
        mine = record;
        replaced = true;
      }
    }
    if (!replaced) records.push_back(record);
  }
  json stamps = held.contains("sync_metadata") ? held.at("sync_metadata") : json();
  // Everything but the records and the stamps is taken whole from the patch, including the
  // revision the next ask starts from.
  held = changes;
  held["records"] = std::move(records);
  if (!stamps.is_null()) held["sync_metadata"] = std::move(stamps);
}

// The view without what a page does not compare: the field stamps (a patch
// leaves the held ones) and the keys get_vault_changes adds.
json comparable(json view) {
  // Erasing a key that is not there does nothing, so the same function serves the answers of both
  // commands.
  for (const char* key : {"sync_metadata", "revision", "full", "removed_record_ids"}) {
    view.erase(key);
  }
  return view;
}

// The page's side of the exchange: call sends a command and parses its answer, add makes a record,
// and changes_since asks for what happened after the revision of the held view.
class PageChanges : public VaultAppTest {
 public:
  // The cases below reach the application and the vault from outside.
  using VaultAppTest::app_;
  using VaultAppTest::open;
  // A refusal is recorded as a test failure and gives a null value; reading a member of that with
  // at() throws, so a test does not run on with a made-up answer.
  json call(const std::string& command, const std::string& payload = "{}") {
    auto answer = invoke_on(*app_, command, payload);
    EXPECT_TRUE(answer.resolved) << command << ": " << answer.json;
    return answer.resolved ? json::parse(answer.json) : json();
  }
  // The held view must come from get_vault_changes or have been patched from it, as that is where
  // the revision is. dump() writes the number bare, as in {"sinceRevision":7}; in quotes it would
  // be refused.
  json changes_since(const json& held) {
    return call("get_vault_changes", R"({"sinceRevision":)" + held.at("revision").dump() + "}");
  }
  // Title and password are spliced in without escaping, so they must hold no quote or backslash.
  // The title goes in twice, on the record and among its fields, and the record is filed under the
  // first category.
  std::string add(std::string_view title, std::string_view password = "p") {
    const json added = call(
        "add_record", R"({"record":{"category_id":")" + open().categories.front().id +
                          R"(","template_id":")" + website() + R"(","title":")" +
                          std::string(title) + R"(","fields":{"title":")" + std::string(title) +
                          R"(","password":")" + std::string(password) + R"("}}})");
    return added.value("id", "");
  }
  std::string website() {
    for (const auto& t : open().templates) {
      if (t.type == "website") return t.id;
    }
    return {};
  }
};

struct Case {
  const char* name;
  // Sends the command, given the view the page holds.
  std::function<void(PageChanges&, const json&)> run;
};

// The cases share one vault and build on each other, so their order matters. With Binned deleted
// here and another record deleted by the third case, the bin holds two entries: one for the
// restore and one for the permanent deletion. The project cases likewise need the one added before
// them.
TEST_F(PageChanges, EachKindOfCommandPatchesTheHeldViewToTheWholeOne) {
  const std::string kept = add("Kept");
  const std::string binned = add("Binned");
  call("delete_record", R"({"recordId":")" + binned + R"("})");
  add("Gone later");
  const Case cases[] = {
      {"add_record", [](PageChanges& t, const json&) { t.add("Added"); }},
      {"update_record",
       [&](PageChanges& t, const json&) {
         const json record = t.call("get_record_for_edit", R"({"recordId":")" + kept + R"("})");
         json edited = record;
         // The digest comes with the answer for editing and is taken out before the record is sent
         // back.
         edited.erase("edit_digest");
         edited["fields"]["password"] = "changed";
         edited["title"] = "Kept, edited";
         t.call("update_record", json{{"record", edited}}.dump());
       }},
      {"delete_record",
       [](PageChanges& t, const json& held) {
         t.call("delete_record", json{{"recordId", held.at("records").back().at("id")}}.dump());
       }},
      {"restore_recycle_bin_record",
       [](PageChanges& t, const json& held) {
         t.call("restore_recycle_bin_record",
                json{{"entryId", held.at("recycle_bin").front().at("id")}}.dump());
       }},
      {"permanently_delete_recycle_bin_record",
       [](PageChanges& t, const json& held) {
         t.call("permanently_delete_recycle_bin_record",
                json{{"entryId", held.at("recycle_bin").front().at("id")}}.dump());
       }},
      {"add_category",
       [](PageChanges& t, const json&) {
         t.call("add_category", R"({"category":{"name":"New","icon":"tag"}})");
       }},
      {"rename_category",
       [](PageChanges& t, const json& held) {
         json category = held.at("categories").back();
         t.call("rename_category",
                json{{"category", {{"id", category.at("id")}, {"name", "Renamed"}}}}.dump());
       }},
      {"reorder_categories",
       [](PageChanges& t, const json& held) {
         json ids = json::array();
         // Inserting at the front reverses the order: a, b, c is sent as c, b, a.
         for (const auto& c : held.at("categories")) ids.insert(ids.begin(), c.at("id"));
         t.call("reorder_categories", json{{"categoryIds", ids}}.dump());
       }},
      {"add_project",
       [](PageChanges& t, const json&) {
         t.call("add_project", R"({"project":{"name":"Beta","description":""}})");
       }},
      {"copy_template",
       [](PageChanges& t, const json& held) {
         t.call("copy_template",
                json{{"templateId", held.at("templates").front().at("id")}}.dump());
       }},
      {"update_project",
       [](PageChanges& t, const json& held) {
         const json& project = held.at("projects").back();
         t.call(
             "update_project",
             json{{"project", {{"id", project.at("id")}, {"name", "Beta 2"}, {"description", "d"}}}}
                 .dump());
       }},
      {"delete_project",
       [](PageChanges& t, const json& held) {
         t.call("delete_project", json{{"projectId", held.at("projects").back().at("id")}}.dump());
       }},
      {"delete_category",
       [](PageChanges& t, const json& held) {
         // Only an empty one can go.
         for (const auto& c : held.at("categories")) {
           bool used = false;
           for (const auto& r : held.at("records"))
             used = used || r.at("category_id") == c.at("id");
           // A binned record still names its category, so that category counts as used. The one
           // added earlier is free, because the records were all made before it.
           for (const auto& e : held.at("recycle_bin")) {
             used = used || e.at("record").at("category_id") == c.at("id");
           }
           if (used) continue;
           t.call("delete_category", json{{"categoryId", c.at("id")}}.dump());
           return;
         }
       }},
      {"delete_template",
       [](PageChanges& t, const json& held) {
         t.call("delete_template",
                json{{"templateId", held.at("templates").back().at("id")}}.dump());
       }},
      {"clear_login_history", [](PageChanges& t, const json&) { t.call("clear_login_history"); }},
      {"empty_recycle_bin", [](PageChanges& t, const json&) { t.call("empty_recycle_bin"); }},
  };
  json held = call("get_vault_changes", R"({"sinceRevision":null})");
  ASSERT_TRUE(held.at("full").get<bool>()) << "a page that holds nothing gets the whole view";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(*this, held);
    const json patch = changes_since(held);
    EXPECT_FALSE(patch.at("full").get<bool>());
    EXPECT_FALSE(patch.contains("sync_metadata")) << "the stamps stay out of a patch";
    // A deletion brings an id in removed_record_ids and no record, so zero is allowed as well.
    EXPECT_LE(patch.at("records").size(), 1u) << "only the touched record travels";
    apply_changes(held, patch);
    const json whole = call("get_vault_data");
    EXPECT_EQ(comparable(held), comparable(whole));
    // get_vault_data wrote a whole view: the page, which holds the patched
    // one, asks from its revision and learns nothing is missing.
    const json again = changes_since(held);
    apply_changes(held, again);
    EXPECT_EQ(comparable(held), comparable(whole));
  }
}

TEST_F(PageChanges, AChangeOutsideThePagesCommandsHandsTheWholeView) {
  add("One");
  json held = call("get_vault_changes", "{}");
  ASSERT_TRUE(held.at("full").get<bool>());
  const Case gaps[] = {
      // As a sync's merge or an installed document does: saved, not noted.
      {"a save from elsewhere",
       [](PageChanges& t, const json&) {
         // The title is changed straight in the session, so no command tells which record was
         // touched. The guard lasts until the lambda returns, before the next ask. A failed
         // ASSERT_TRUE leaves the lambda alone, not the test.
         auto slot = t.app_->vault.session.lock();
         UnlockedVault& vault = ***slot;
         vault.data.records.front().title = "merged";
         ASSERT_TRUE(save_session(vault));
       }},
      // Not known to touch no record: any may have changed.
      {"a command not known to leave the records",
       [](PageChanges& t, const json&) { t.call("save_backup_settings", R"({"settings":{}})"); }},
  };
  for (const Case& c : gaps) {
    SCOPED_TRACE(c.name);
    c.run(*this, held);
    const json changes = changes_since(held);
    EXPECT_TRUE(changes.at("full").get<bool>());
    // Brings held up to the new revision. Otherwise the second case would still ask from before
    // the first gap and could get the whole view for that reason.
    apply_changes(held, changes);
    EXPECT_EQ(comparable(held), comparable(call("get_vault_data")));
  }
  // A revision the core never gave (an older page) is a gap too.
  const json stale = call("get_vault_changes", R"({"sinceRevision":1})");
  EXPECT_TRUE(stale.at("full").get<bool>());
  EXPECT_EQ(stale.at("records").size(), open().records.size());
}

TEST_F(PageChanges, SeveralCommandsBeforeTheAskAreOnePatch) {
  json held = call("get_vault_changes", "{}");
  const std::string first = add("First");
  const std::string second = add("Second");
  // The page holds neither record, yet the patch names the first as removed and carries the second
  // alone: the end state travels, not the three steps.
  call("delete_record", json{{"recordId", first}}.dump());
  const json patch = changes_since(held);
  ASSERT_FALSE(patch.at("full").get<bool>());
  EXPECT_EQ(patch.at("removed_record_ids"), json::array({first}));
  // Stops the test before the index below, which is undefined on a const array that is too short.
  ASSERT_EQ(patch.at("records").size(), 1u);
  EXPECT_EQ(patch.at("records")[0].at("id"), second);
  apply_changes(held, patch);
  EXPECT_EQ(comparable(held), comparable(call("get_vault_data")));
}

// A negative number or a text is refused as an argument, unlike the unknown but well-formed
// revision 1, which gets the whole view. invoke_on is used directly because call would count the
// refusal as a failure.
TEST_F(PageChanges, RefusesARevisionThatIsNotACount) {
  auto answer = invoke_on(*app_, "get_vault_changes", R"({"sinceRevision":-3})");
  EXPECT_FALSE(answer.resolved);
  answer = invoke_on(*app_, "get_vault_changes", R"({"sinceRevision":"7"})");
  EXPECT_FALSE(answer.resolved);
}

}  // namespace
}  // namespace quillmar::testing

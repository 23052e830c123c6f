// Category and project commands on an open vault saved through the real path.
#include "vault/organisation_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_support.h"

namespace quillmar::testing {
namespace {

using OrganisationCommandTest = VaultCommandTest;

// Works on any list whose elements have an id. The ids are copied, so the result stays valid after
// a command reorders or shrinks the list it came from.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

// The arguments would also fail later checks: "x" is meant to match no id and an empty order is
// invalid. Getting the lock text back therefore shows that the state check runs before the input
// is looked at.
TEST_F(OrganisationCommandTest, EveryCommandRefusesWithoutAnOpenVaultOrBehindTheAppLock) {
  // The lambdas capture by reference, so one list runs against both states of slot_: first locked,
  // then empty.
  const std::vector<std::function<std::string()>> commands = {
      [&] {
        return add_category(slot_, {"n", "", ""}).error();
      },
      [&] {
        return rename_category(slot_, {"x", "n", "", ""}).error();
      },
      [&] { return delete_category(slot_, "x").error(); },
      [&] { return reorder_categories(slot_, {}).error(); },
      [&] {
        return add_project(slot_, {"n", ""}).error();
      },
      [&] {
        return update_project(slot_, {"x", "n", ""}).error();
      },
      [&] { return delete_project(slot_, "x").error(); },
      [&] { return reorder_projects(slot_, {}).error(); },
  };
  // This has to come before the reset below, because the flag lives in the object slot_ holds.
  slot_->ui_locked = true;
  for (const auto& command : commands) EXPECT_EQ(command(), "应用界面已锁定");
  slot_.reset();
  for (const auto& command : commands) EXPECT_EQ(command(), "保险箱未解锁");
}

TEST_F(OrganisationCommandTest, AddCategoryTrimsResolvesTheTemplateAndSaves) {
  const std::string first_template = data().templates.front().id;
  const std::string server_template = template_of_type("server").id;
  // An unknown template falls back to the first one, while an unknown icon is refused in the next
  // test. The rows also cover trimming of the name and icon, and a blank icon becoming "tag" for
  // "Work".
  struct Case {
    CategoryInput input;
    const char* name;
    const char* icon;
    std::string default_template;
  } cases[] = {
      {{"  Work  ", "", ""}, "Work", "tag", first_template},
      {{"服务器集群", " server ", server_template}, "服务器集群", "server", server_template},
      {{"Keys", "key", "no-such-template"}, "Keys", "key", first_template},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh in each round because the list grows. A new category gets the count before the
    // add as its sort_order, so the second row expects one more than the first.
    const auto before = data().categories.size();
    auto added = add_category(slot_, c.input);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, c.name);
    EXPECT_EQ(added->icon, c.icon);
    EXPECT_EQ(added->default_template_id, c.default_template);
    EXPECT_EQ(added->sort_order, static_cast<int>(before));
    EXPECT_EQ(added->created_at, kCommandNow);
    EXPECT_EQ(data().categories.back(), *added);
  }
  EXPECT_EQ(on_disk().categories, data().categories);

  // With no templates left there is nothing to fall back to, so even a named template resolves to
  // an empty id and the add still succeeds.
  data().templates.clear();
  auto bare = add_category(slot_, {"Bare", "", "anything"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->default_template_id, "");
}

TEST_F(OrganisationCommandTest, AddAndRenameRefuseBlankNamesAndUnknownIcons) {
  const auto categories = data().categories;
  // U+3000 is the ideographic space. Trimming must count it as blank along with the ASCII space
  // and tab, or a name that looks empty would be accepted.
  EXPECT_EQ(add_category(slot_, {" \u3000\t", "", ""}).error(), "类目名称不能为空");
  EXPECT_EQ(add_category(slot_, {"Work", "rocket", ""}).error(), "类目图标无效");
  const std::string id = categories.front().id;
  EXPECT_EQ(rename_category(slot_, {id, "\u3000", "", ""}).error(), "类目名称不能为空");
  // Name and icon are valid here, so only the unknown id can cause the refusal.
  EXPECT_EQ(rename_category(slot_, {"no-such-id", "Work", "", ""}).error(), "类目不存在");
  EXPECT_EQ(rename_category(slot_, {id, "Work", "rocket", ""}).error(), "类目图标无效");
  EXPECT_EQ(data().categories, categories);
}

TEST_F(OrganisationCommandTest, RenameReplacesIconAndDefaultTemplateAndKeepsPlaceAndBirth) {
  Category before = data().categories[2];
  // A known birth time is planted so the test can check that the rename carries it over while
  // updated_at moves to the command's time.
  before.created_at = "2020-01-01T00:00:00Z";
  data().categories[2] = before;
  auto renamed = rename_category(slot_, {before.id, " 云服务器 ", "", ""});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "云服务器");
  // A blank icon is worked out again from the new, trimmed name; the old icon is not kept. A blank
  // template likewise goes back to the first one.
  EXPECT_EQ(renamed->icon, category_icon("云服务器"));
  EXPECT_EQ(renamed->default_template_id, data().templates.front().id);
  EXPECT_EQ(renamed->id, before.id);
  EXPECT_EQ(renamed->sort_order, before.sort_order);
  EXPECT_EQ(renamed->created_at, before.created_at);
  EXPECT_EQ(renamed->updated_at, kCommandNow);
  EXPECT_EQ(data().categories[2], *renamed);
  EXPECT_EQ(on_disk().categories[2], *renamed);
}

// Category and project deletes share their rules; one table drives both.
struct DeleteKind {
  // Also selects the command: the test compares this text with "category" and treats anything else
  // as a project.
  const char* name;
  // Member pointers let the same loop plant an id in either field. Drafts are a separate type, so
  // they need a pointer of their own.
  std::string Record::*record_member;
  std::string VaultDraft::*draft_member;
  const char* in_use;
  const char* missing;
};

const DeleteKind kDeleteKinds[] = {
    {"category", &Record::category_id, &VaultDraft::category_id,
     "该类目仍被正式记录、回收站或未完成记录使用，请先处理相关资料", "类目不存在"},
    {"project", &Record::project_id, &VaultDraft::project_id,
     "该项目仍被正式记录、回收站或未完成记录使用，请先处理相关资料", "项目不存在"},
};

TEST_F(OrganisationCommandTest, DeletesAreRefusedWhileRecordsRecycleBinOrDraftsUseTheId) {
  for (const DeleteKind& kind : kDeleteKinds) {
    const bool is_category = std::string_view(kind.name) == "category";
    auto remove = [&](std::string_view id) {
      return is_category ? delete_category(slot_, id) : delete_project(slot_, id);
    };
    const std::string id = is_category ? data().categories[1].id : data().projects[0].id;
    for (User user : {User::kRecord, User::kRecycleBin, User::kDraft}) {
      SCOPED_TRACE(std::string(kind.name) + " user " + std::to_string(static_cast<int>(user)));
      use_in(user, kind.record_member, kind.draft_member, id);
      // Copied after the id is planted, so the comparison below covers the whole vault and would
      // also catch a tombstone left by a refused delete.
      const VaultData before = data();
      auto refused = remove(id);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), kind.in_use);
      EXPECT_EQ(data(), before);
      // Each round must leave one user at most. A leftover record would cause the refusal in the
      // recycle bin round and hide a missing check there.
      data().records.clear();
      data().recycle_bin.clear();
      data().drafts.clear();
    }
    SCOPED_TRACE(kind.name);
    // The use check comes first: an id only a record carries is "in use".
    use_in(User::kRecord, kind.record_member, kind.draft_member, "ghost");
    EXPECT_EQ(remove("ghost").error(), kind.in_use);
    data().records.clear();
    // With the record gone nothing uses "ghost", so the same id now gets as far as the existence
    // check.
    EXPECT_EQ(remove("ghost").error(), kind.missing);
  }
}

TEST_F(OrganisationCommandTest, DeleteRemovesLeavesATombstoneAndKeepsTheGapInSortOrder) {
  // A copy is needed, since the delete removes the element that owns this string and the tombstone
  // is compared with it afterwards.
  const std::string first = data().categories[0].id;
  ASSERT_TRUE(delete_category(slot_, first));
  EXPECT_EQ(data().categories.front().sort_order, 1) << "not renumbered";
  ASSERT_EQ(data().sync_tombstones.size(), 1u);
  EXPECT_EQ(data().sync_tombstones[0].kind, "category");
  EXPECT_EQ(data().sync_tombstones[0].id, first);

  // Nine categories less one: the next add takes 8, which one already has.
  auto added = add_category(slot_, {"Work", "", ""});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->sort_order, 8);
  // The delete leaves orders 1 to 8 at indexes 0 to 7, so index 7 holds 8, the same value the new
  // category got from the list size. Positions can therefore repeat until a reorder numbers them
  // again.
  EXPECT_EQ(data().categories[7].sort_order, 8);

  ASSERT_TRUE(delete_project(slot_, "project-1"));
  EXPECT_TRUE(data().projects.empty());
  const VaultData disk = on_disk();
  EXPECT_EQ(disk.categories, data().categories);
  EXPECT_TRUE(disk.projects.empty());
  // One tombstone from the category and one from the project, both saved.
  EXPECT_EQ(disk.sync_tombstones.size(), 2u);
}

TEST_F(OrganisationCommandTest, ReorderNeedsEveryIdExactlyOnce) {
  const std::vector<std::string> ids = ids_of(data().categories);
  auto with = [&](auto change) {
    std::vector<std::string> sent = ids;
    change(sent);
    return sent;
  };
  // Neither a length check nor a membership check is enough alone. "repeated" has the right length
  // but lacks an id, while "extra repeat" holds every id and is one too long.
  const std::vector<std::pair<const char*, std::vector<std::string>>> invalid = {
      {"repeated", with([](auto& s) { s[1] = s[0]; })},
      {"missing", with([](auto& s) { s.pop_back(); })},
      {"unknown", with([](auto& s) { s[3] = "unknown"; })},
      {"extra", with([](auto& s) { s.push_back("extra"); })},
      {"extra repeat", with([](auto& s) { s.push_back(s[0]); })},
      {"empty", {}},
  };
  const auto before = data().categories;
  for (const auto& [name, sent] : invalid) {
    EXPECT_EQ(reorder_categories(slot_, sent).error(), "类目排序数据无效") << name;
    EXPECT_EQ(data().categories, before) << name;
  }
  EXPECT_EQ(reorder_projects(slot_, {"project-1", "project-1"}).error(), "项目排序数据无效");
  EXPECT_EQ(reorder_projects(slot_, {}).error(), "项目排序数据无效");
}

TEST_F(OrganisationCommandTest, ReorderSortsByTheSentPositionsAndTouchesEveryElement) {
  // An old stamp makes the update visible even on an element that does not move: with nine
  // categories reversed, the one at index 4 stays there and must still be stamped.
  for (Category& c : data().categories) c.updated_at = "2020-01-01T00:00:00Z";
  std::vector<std::string> reversed = ids_of(data().categories);
  std::reverse(reversed.begin(), reversed.end());
  auto sorted = reorder_categories(slot_, reversed);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(ids_of(*sorted), reversed);
  for (std::size_t i = 0; i < sorted->size(); ++i) {
    EXPECT_EQ((*sorted)[i].sort_order, static_cast<int>(i));
    EXPECT_EQ((*sorted)[i].updated_at, kCommandNow);
  }
  EXPECT_EQ(data().categories, *sorted);
  EXPECT_EQ(on_disk().categories, *sorted);

  // The fixture has a single project, so a second is needed before an order can change. Beta is
  // appended at index 1 and then sent first, which moves project-1 from 0 to 1.
  ASSERT_TRUE(add_project(slot_, {"Beta", ""}));
  auto projects = reorder_projects(slot_, {data().projects[1].id, "project-1"});
  ASSERT_TRUE(projects);
  EXPECT_EQ((*projects)[0].name, "Beta");
  EXPECT_EQ((*projects)[1].sort_order, 1);
}

TEST_F(OrganisationCommandTest, ProjectsTrimNameAndDescriptionAndUpdateClearsAMissingOne) {
  EXPECT_EQ(add_project(slot_, {"\u3000 ", "d"}).error(), "项目名称不能为空");
  auto added = add_project(slot_, {" Beta ", "  about beta "});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "Beta");
  EXPECT_EQ(added->description, "about beta");
  EXPECT_EQ(added->sort_order, 1);

  EXPECT_EQ(update_project(slot_, {"project-1", " ", ""}).error(), "项目名称不能为空");
  EXPECT_EQ(update_project(slot_, {"no-such", "n", ""}).error(), "项目不存在");
  // Built from JSON rather than by hand so that the description key is really absent. It reads as
  // an empty string, and the update then clears the stored text instead of keeping it.
  auto input = ProjectUpdateInput::from_command_arg(
      *json::parse(R"({"id": "project-1", "name": "Alpha 2"})"));
  ASSERT_TRUE(input);
  auto updated = update_project(slot_, *input);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "Alpha 2");
  EXPECT_EQ(updated->description, "");
  EXPECT_EQ(updated->updated_at, kCommandNow);
  EXPECT_EQ(on_disk().projects, data().projects);
}

TEST_F(OrganisationCommandTest, FailedSaveAnswersItsTextAndKeepsTheChangeInMemory) {
  make_saves_fail();
  auto added = add_category(slot_, {"Work", "", ""});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "sync_schema_upgrade_required_read_only");
  // The change is made in memory before the save and is not rolled back. An error from a command
  // therefore does not mean the open vault is unchanged; here memory ends with "Work" while the
  // disk keeps its earlier last category.
  EXPECT_EQ(data().categories.back().name, "Work");
  EXPECT_NE(on_disk().categories.back().name, "Work");
}

}  // namespace
}  // namespace quillmar::testing

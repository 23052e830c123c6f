// Template commands on an open vault saved through the real save path.
#include "vault/template_commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "command_support.h"

namespace quillmar::testing {
namespace {

using TemplateCommandTest = VaultCommandTest;

// One plain required field and one sensitive optional one. The two differ in key, label, type and
// both flags, so a swap or a lost flag shows up in a comparison.
std::vector<TemplateField> two_fields() {
  std::vector<TemplateField> fields = {
      TemplateField::make("host", "主机", "text", false, true, {}),
      TemplateField::make("secret", "密钥", "password", true, false, {}),
  };
  // The position is set by hand because stored fields are compared with this list, and
  // template_fields_equal treats a different sort_order as a difference.
  fields[1].sort_order = 1;
  return fields;
}

// The defaults make an input that add_template accepts, so a test spells out just the part it is
// about. A blank colour is valid and stands for the colour of the type.
TemplateInput custom_input(std::string name = "自定义", std::string type = "custom",
                           std::string color = "") {
  return {std::move(name), std::move(type), std::move(color), two_fields()};
}

// Every call names a template that does not exist, yet no answer says so: the vault and lock
// checks come before any lookup. The lambdas hold slot_ by reference, so the same list runs
// against both states.
TEST_F(TemplateCommandTest, EveryCommandRefusesWithoutAnOpenVaultOrBehindTheAppLock) {
  const std::vector<std::function<std::string()>> commands = {
      [&] { return add_template(slot_, custom_input()).error(); },
      [&] {
        return update_template(slot_, {"x", "n", "t", "", two_fields()}).error();
      },
      [&] { return reset_system_template(slot_, "x").error(); },
      [&] { return delete_template(slot_, "x").error(); },
      [&] { return copy_template(slot_, "x").error(); },
  };
  // The lock flag lives inside the open vault, so it has to be set and tried before the slot is
  // emptied.
  slot_->ui_locked = true;
  for (const auto& command : commands) EXPECT_EQ(command(), "应用界面已锁定");
  slot_.reset();
  for (const auto& command : commands) EXPECT_EQ(command(), "保险箱未解锁");
}

// The first input breaks two rules at once, a blank name and no fields, and the name's error is
// the one reported. Both bad colours sit in otherwise valid inputs: "red" has no leading #, and
// "#12345" is one digit short.
TEST_F(TemplateCommandTest, AddChecksNameThenFieldsThenColour) {
  const auto templates = data().templates;
  struct Case {
    TemplateInput input;
    const char* error;
  } cases[] = {
      {{" ", "custom", "", {}}, "模板名称不能为空"},
      {{"n", "custom", "", {}}, "模板至少需要一个字段"},
      {custom_input("n", "custom", "red"), "模板颜色必须使用 #RRGGBB 格式"},
      {custom_input("n", "custom", "#12345"), "模板颜色必须使用 #RRGGBB 格式"},
  };
  for (const Case& c : cases) {
    auto added = add_template(slot_, c.input);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error(), c.error);
  }
  // A refused add must leave the list as it was, so it is compared with the copy taken before the
  // first attempt.
  EXPECT_EQ(data().templates, templates);
}

// Name and type are trimmed and the hex digits upper-cased before storing: " website " becomes
// "website" and "#a1b2c3" becomes "#A1B2C3". Sharing a type with a built-in does not make the new
// template a system one.
TEST_F(TemplateCommandTest, AddNormalisesColourTypeAndFields) {
  auto lower = add_template(slot_, custom_input(" 主机 ", " website ", "#a1b2c3"));
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ(lower->name, "主机");
  EXPECT_EQ(lower->type, "website") << "a second template of the built-in type";
  EXPECT_FALSE(lower->is_system);
  EXPECT_EQ(lower->color, "#A1B2C3");
  EXPECT_EQ(lower->fields, two_fields());
  EXPECT_EQ(lower->created_at, kCommandNow);

  // Two spaces count as no colour, so the result takes the palette colour of "server" instead of
  // failing the format check.
  auto palette = add_template(slot_, custom_input("n", "server", "  "));
  ASSERT_TRUE(palette);
  EXPECT_EQ(palette->color, template_color("server"));

  // The count checks the fields as sent; normalisation then drops the one.
  TemplateInput blank_label = custom_input();
  blank_label.fields = {TemplateField::make("k", "  ", "text", false, false, {})};
  auto empty = add_template(slot_, blank_label);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->fields.empty());

  // Compared once at the end, so it covers all three adds, including the template left with no
  // fields.
  EXPECT_EQ(on_disk().templates, data().templates);
}

// Once something refers to a template, a rename or a new colour still goes through, another type
// is ignored without an error, and a change to the fields refuses the whole update.
TEST_F(TemplateCommandTest, UsedTemplatesKeepTheirFieldsButNotTheirNameOrColour) {
  auto added = add_template(slot_, custom_input());
  ASSERT_TRUE(added);
  const std::string id = added->id;
  // Records and drafts each have their own template_id, so both members are passed and the User
  // value picks which kind of holder gets the id.
  use_in(User::kDraft, &Record::template_id, &VaultDraft::template_id, id);

  // The fields are sent unchanged, which is why this update is accepted although a draft uses the
  // template. The requested type "other" is dropped silently.
  auto renamed = update_template(slot_, {id, "新名称", "other", "#000000", two_fields()});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "新名称");
  EXPECT_EQ(renamed->color, "#000000");
  EXPECT_EQ(renamed->type, "custom") << "a used template keeps its type";
  EXPECT_EQ(renamed->updated_at, kCommandNow);

  // Compared after normalisation, which lower-cases the keys.
  std::vector<TemplateField> upper = two_fields();
  // "host" is sent as "HOST" and still counts as the same key. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (TemplateField& f : upper) {
    for (char& c : f.key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(update_template(slot_, {id, "新名称", "custom", "", upper}));

  std::vector<TemplateField> changed = two_fields();
  // The key stays the same; a new label alone is enough to count as a changed field.
  changed[0].label = "地址";
  // Copied by value, so the later comparison is with the old state and not with the live element.
  const Template before = *std::find_if(data().templates.begin(), data().templates.end(),
                                        [&](const Template& t) { return t.id == id; });
  for (User user : {User::kRecord, User::kRecycleBin, User::kDraft}) {
    // Every round starts with no users, so the refusal can come just from the kind under test.
    // Without this, the draft added earlier would cause it in the record and recycle bin rounds
    // too.
    data().drafts.clear();
    data().records.clear();
    data().recycle_bin.clear();
    use_in(user, &Record::template_id, &VaultDraft::template_id, id);
    // Name and colour would be allowed on their own, but they arrive with changed fields, so none
    // of the three may be applied.
    auto refused = update_template(slot_, {id, "又一个", "custom", "#FFFFFF", changed});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "已有记录使用该模板，不能修改字段");
    EXPECT_EQ(data().templates.back(), before);
  }
}

// The first two calls use an unknown id and still get the name and field errors, so the input is
// checked before the template is looked up. The id's error appears once name and fields are valid.
TEST_F(TemplateCommandTest, UpdateChecksInOrderAndDecidesTheType) {
  EXPECT_EQ(update_template(slot_, {"x", "", "t", "", {}}).error(), "模板名称不能为空");
  EXPECT_EQ(update_template(slot_, {"x", "n", "t", "", {}}).error(), "模板至少需要一个字段");
  EXPECT_EQ(update_template(slot_, {"no-such", "n", "t", "", two_fields()}).error(), "模板不存在");

  // This is a copy, so it still holds the old values when the refused update is checked against
  // the vault.
  const Template website = template_of_type("website");
  auto bad_colour = update_template(slot_, {website.id, "n", "website", "blue", two_fields()});
  EXPECT_EQ(bad_colour.error(), "模板颜色必须使用 #RRGGBB 格式");
  EXPECT_EQ(template_of_type("website"), website);

  // Nothing uses it, so its fields change; a built-in template keeps its type.
  auto system = update_template(slot_, {website.id, "网页", "custom", "", two_fields()});
  ASSERT_TRUE(system) << system.error();
  EXPECT_EQ(system->type, "website");
  EXPECT_EQ(system->color, template_color("website"));
  EXPECT_EQ(system->fields, two_fields());
  EXPECT_TRUE(system->is_system);

  auto custom = add_template(slot_, custom_input());
  ASSERT_TRUE(custom);
  // An unused template that is not built in may change its type. " server " is trimmed first, and
  // the blank colour then follows the new type.
  auto retyped = update_template(slot_, {custom->id, "n", " server ", "", two_fields()});
  ASSERT_TRUE(retyped);
  EXPECT_EQ(retyped->type, "server");
  EXPECT_EQ(retyped->color, template_color("server"));
  EXPECT_EQ(retyped->created_at, custom->created_at);
  EXPECT_EQ(on_disk().templates, data().templates);
}

// Reset restores name, colour and fields from the built-in definition but keeps the id and
// creation time, so existing references still hold. Use by a record blocks it just when the fields
// would change.
TEST_F(TemplateCommandTest, ResetBringsBackTheBuiltInDefinition) {
  const Template original = template_of_type("server");
  auto changed =
      update_template(slot_, {original.id, "我的服务器", "server", "#111111", two_fields()});
  ASSERT_TRUE(changed);
  // Written straight into the open vault, with a time unlike the command clock's, so a reset that
  // stamped a new creation time would be noticed.
  template_of_type("server").created_at = "2020-01-01T00:00:00Z";

  // In use with other fields than the built-in's: refused.
  use_in(User::kRecycleBin, &Record::template_id, &VaultDraft::template_id, original.id);
  EXPECT_EQ(reset_system_template(slot_, original.id).error(),
            "该模板仍被正式记录、回收站或未完成记录使用，不能恢复字段");
  // This removes the one user, and the same call that was just refused now succeeds.
  data().recycle_bin.clear();

  auto reset = reset_system_template(slot_, original.id);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->id, original.id);
  EXPECT_EQ(reset->name, original.name);
  EXPECT_EQ(reset->color, original.color);
  EXPECT_EQ(reset->fields, original.fields);
  EXPECT_TRUE(reset->is_system);
  EXPECT_EQ(reset->created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(reset->updated_at, kCommandNow);
  EXPECT_EQ(on_disk().templates, data().templates);

  // In use but equal to the built-in: allowed.
  use_in(User::kRecord, &Record::template_id, &VaultDraft::template_id, original.id);
  EXPECT_TRUE(reset_system_template(slot_, original.id));
}

TEST_F(TemplateCommandTest, ResetRefusals) {
  auto custom = add_template(slot_, custom_input());
  ASSERT_TRUE(custom);
  EXPECT_EQ(reset_system_template(slot_, custom->id).error(), "只有系统模板可以恢复默认");
  EXPECT_EQ(reset_system_template(slot_, "no-such").error(), "模板不存在");
  // The default definition is found by type, so a system template whose type has no definition
  // cannot be reset. This is a different refusal from the one for custom templates.
  data().templates[0].type = "retired";
  EXPECT_EQ(reset_system_template(slot_, data().templates[0].id).error(), "未找到系统模板默认值");
}

// A record pointing at "ghost" does not turn the answer into "in use", since no such template
// exists. After that, one kind of holder at a time is enough to block a real delete.
TEST_F(TemplateCommandTest, DeleteChecksExistenceBeforeUse) {
  use_in(User::kRecord, &Record::template_id, &VaultDraft::template_id, "ghost");
  EXPECT_EQ(delete_template(slot_, "ghost").error(), "模板不存在");

  const std::string id = template_of_type("database").id;
  for (User user : {User::kRecord, User::kRecycleBin, User::kDraft}) {
    data().records.clear();
    data().recycle_bin.clear();
    data().drafts.clear();
    use_in(user, &Record::template_id, &VaultDraft::template_id, id);
    const auto templates = data().templates;
    EXPECT_EQ(delete_template(slot_, id).error(),
              "该模板仍被正式记录、回收站或未完成记录使用，请先处理相关资料");
    EXPECT_EQ(data().templates, templates);
  }
}

// Deleting a built-in must keep its type listed once, give categories that defaulted to it another
// template, and leave a tombstone under its id.
TEST_F(TemplateCommandTest, DeleteOfABuiltInRemembersItsTypeOnceAndRepairsCategoryDefaults) {
  const Template website = template_of_type("website");
  // The iterator is read again after the delete, so it shows the default of the same category
  // before and after the repair.
  const auto web_category = std::find_if(data().categories.begin(), data().categories.end(),
                                         [](const Category& c) { return c.name == "网站"; });
  ASSERT_NE(web_category, data().categories.end());
  ASSERT_EQ(web_category->default_template_id, website.id);
  // The type is already listed before the delete, so a second "website" entry would show that
  // duplicates are not filtered.
  data().deleted_system_template_types = {"website"};

  ASSERT_TRUE(delete_template(slot_, website.id));
  EXPECT_EQ(data().deleted_system_template_types, std::vector<std::string>{"website"});
  EXPECT_FALSE(web_category->default_template_id.empty());
  EXPECT_NE(web_category->default_template_id, website.id);
  ASSERT_EQ(data().sync_tombstones.size(), 1u);
  EXPECT_EQ(data().sync_tombstones[0].kind, "template");
  EXPECT_EQ(data().sync_tombstones[0].id, website.id);

  // A type not yet listed is appended, which gives "website" and then "server" in order of
  // deletion.
  ASSERT_TRUE(delete_template(slot_, template_of_type("server").id));
  EXPECT_EQ(data().deleted_system_template_types, (std::vector<std::string>{"website", "server"}));

  const VaultData disk = on_disk();
  EXPECT_EQ(disk.templates, data().templates);
  EXPECT_EQ(disk.categories, data().categories);
  EXPECT_EQ(disk.deleted_system_template_types, data().deleted_system_template_types);
}

// A copy takes colour and fields from its source but gets its own id and creation time, and is
// never a system template, even when the source is.
TEST_F(TemplateCommandTest, CopyNamesTheCopyAndPrefixesTheType) {
  const Template website = template_of_type("website");
  auto copy = copy_template(slot_, website.id);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->name, "网站登录 副本");
  EXPECT_EQ(copy->type, "custom_website");
  EXPECT_FALSE(copy->is_system);
  EXPECT_EQ(copy->color, website.color);
  EXPECT_EQ(copy->fields, website.fields);
  EXPECT_NE(copy->id, website.id);
  EXPECT_EQ(copy->id.size(), 36u);
  EXPECT_EQ(copy->created_at, kCommandNow);
  EXPECT_EQ(data().templates.back(), *copy);

  // Suffix and prefix are added without looking for earlier ones, so a copy of a copy carries both
  // twice.
  auto again = copy_template(slot_, copy->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "网站登录 副本 副本");
  EXPECT_EQ(again->type, "custom_custom_website");
  EXPECT_EQ(copy_template(slot_, "no-such").error(), "模板不存在");
  EXPECT_EQ(on_disk().templates, data().templates);
}

// Each entry makes one change that alone must break equality. The last two leave the remaining
// fields intact and test order and length.
TEST(TemplateFieldsEqual, ComparesEveryMemberInOrder) {
  const std::vector<TemplateField> base = two_fields();
  const std::vector<std::function<void(std::vector<TemplateField>&)>> changes = {
      [](auto& f) { f[0].key = "Host"; },        [](auto& f) { f[0].label += " "; },
      [](auto& f) { f[1].field_type = "text"; }, [](auto& f) { f[1].sensitive = false; },
      [](auto& f) { f[0].required = false; },    [](auto& f) { f[0].placeholder = "x"; },
      [](auto& f) { f[0].options = {"a"}; },     [](auto& f) { f[1].sort_order = 2; },
      [](auto& f) { std::swap(f[0], f[1]); },    [](auto& f) { f.pop_back(); },
  };
  EXPECT_TRUE(template_fields_equal(base, two_fields()));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change keeps an earlier difference from hiding one that goes
    // unnoticed. The index printed on failure tells which change it was.
    std::vector<TemplateField> other = base;
    changes[i](other);
    EXPECT_FALSE(template_fields_equal(base, other)) << i;
  }
}

}  // namespace
}  // namespace quillmar::testing

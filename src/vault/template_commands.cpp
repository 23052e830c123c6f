/*
 * Carries out the page's commands on record templates: add, update, reset to the built-in form,
 * delete and copy. Each one takes the visible session, makes its checks, edits the template list
 * in place and saves. The rule that ties them together is usage: while template_usage_count is
 * above zero, a template's fields and type stay as they are and it cannot be deleted, because
 * stored values depend on its field keys. Checks come before the first change, so a refused
 * command leaves the document untouched.
 */
#include "vault/template_commands.h"

#include <algorithm>
#include <utility>

#include "common/json/codec.h"
#include "common/text.h"
#include "common/time.h"
#include "document/catalog.h"
#include "storage/save.h"
#include "vault/catalog_steps.h"
#include "vault/normalize.h"

namespace quillmar::json {

template <>
struct Describe<TemplateInput> {
  using T = TemplateInput;
  static constexpr std::string_view name = "struct TemplateInput";
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), required("type", &T::type),
                      field("color", &T::color), required("fields", &T::fields));
};

// Differs from TemplateInput by the id, which names the template to change. In both, color is the
// one key not listed as required.
template <>
struct Describe<TemplateUpdateInput> {
  using T = TemplateUpdateInput;
  static constexpr std::string_view name = "struct TemplateUpdateInput";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("type", &T::type),
      field("color", &T::color), required("fields", &T::fields));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

constexpr std::string_view kTemplateMissing = "模板不存在";
constexpr std::string_view kFieldsLocked = "已有记录使用该模板，不能修改字段";
constexpr std::string_view kNotSystem = "只有系统模板可以恢复默认";
constexpr std::string_view kNoBuiltIn = "未找到系统模板默认值";
// Resetting and updating lock the fields by the same comparison but answer with different texts.
constexpr std::string_view kResetLocked =
    "该模板仍被正式记录、回收站或未完成记录使用，不能恢复字段";
constexpr std::string_view kTemplateInUse =
    "该模板仍被正式记录、回收站或未完成记录使用，请先处理相关资料";

}  // namespace

Result<TemplateInput> TemplateInput::from_command_arg(const json::Value& value) {
  return json::read_record<TemplateInput>(value);
}
Result<TemplateUpdateInput> TemplateUpdateInput::from_command_arg(const json::Value& value) {
  return json::read_record<TemplateUpdateInput>(value);
}

// Receives the number of fields as sent, since both callers run it before normalizing them. The
// type is not checked here.
Status validate_template_input(std::string_view name, std::size_t field_count) {
  if (is_blank(name)) return fail("模板名称不能为空");
  if (field_count == 0) return fail("模板至少需要一个字段");
  return {};
}

// The two member pointers tell the shared counter where a record and a draft keep their template
// id. Callers rely only on whether the result is zero.
std::size_t template_usage_count(const VaultData& data, std::string_view template_id) {
  return element_usage_count(data, &Record::template_id, &VaultDraft::template_id, template_id);
}

// Order counts: the same two fields swapped are a change, which a template in use refuses.
bool template_fields_equal(const std::vector<TemplateField>& a,
                           const std::vector<TemplateField>& b) {
  return a == b;
}

Result<Template> add_template(SessionSlot& slot, const TemplateInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  if (auto s = validate_template_input(input.name, input.fields.size()); !s) {
    return Err{std::move(s).error()};
  }
  auto color = normalize_template_color(input.color, input.type);
  if (!color) return Err{std::move(color).error()};

  std::vector<TemplateField> fields = normalize_template_fields(input.fields);
  // Follows normalization, so that keys are compared in their final form. Records find their
  // values by field key, so two fields must not share one.
  rename_duplicate_field_keys(fields);
  Template element =
      Template::make(std::string(trim_white_space(input.name)),
                     std::string(trim_white_space(input.type)), false, std::move(fields));
  element.color = std::move(*color);
  // The list gets a copy, which leaves the element free to be moved into the answer.
  data.templates.push_back(element);
  return save_and_answer(**session, std::move(element));
}

Result<Template> update_template(SessionSlot& slot, const TemplateUpdateInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  if (auto s = validate_template_input(input.name, input.fields.size()); !s) {
    return Err{std::move(s).error()};
  }
  // Counted once and used three times below: for renaming keys, for locking the fields and for
  // choosing the type.
  const std::size_t uses = template_usage_count(data, input.id);
  Template* element = find_by_id(data.templates, input.id);
  if (element == nullptr) return fail(std::string(kTemplateMissing));
  std::vector<TemplateField> fields = normalize_template_fields(input.fields);
  // Unused here, so no record holds a value under a renamed key.
  if (uses == 0) rename_duplicate_field_keys(fields);
  // Compares the normalized fields, so a page that sends a used template's fields back unchanged
  // can still edit its name and color.
  if (uses > 0 && !template_fields_equal(element->fields, fields)) {
    return fail(std::string(kFieldsLocked));
  }
  // A used or built-in template keeps its type; the sent one is ignored.
  std::string type =
      uses == 0 && !element->is_system ? std::string(trim_white_space(input.type)) : element->type;
  // Checked against the type the template will really have, not the one sent, and before type is
  // moved from below.
  auto color = normalize_template_color(input.color, type);
  if (!color) return Err{std::move(color).error()};

  // The changes start here, after the last check that can refuse, so no template is left half
  // updated.
  element->name = std::string(trim_white_space(input.name));
  element->type = std::move(type);
  element->color = std::move(*color);
  element->fields = std::move(fields);
  element->updated_at = now_rfc3339();
  return save_and_answer(**session, *element);
}

Result<Template> reset_system_template(SessionSlot& slot, std::string_view template_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const std::size_t uses = template_usage_count(data, template_id);
  Template* element = find_by_id(data.templates, template_id);
  if (element == nullptr) return fail(std::string(kTemplateMissing));
  if (!element->is_system) return fail(std::string(kNotSystem));
  std::vector<Template> built_in = system_templates();
  // The type links a stored system template to its built-in form. The link holds through edits
  // because update_template leaves a system template's type alone.
  auto original = std::find_if(built_in.begin(), built_in.end(),
                               [&](const Template& t) { return t.type == element->type; });
  if (original == built_in.end()) return fail(std::string(kNoBuiltIn));
  // A used template can still be reset when its fields already match the built-in ones; then only
  // name, color and update time can differ afterwards.
  if (uses > 0 && !template_fields_equal(element->fields, original->fields)) {
    return fail(std::string(kResetLocked));
  }

  // built_in is a local list, so its strings can be moved out. The id is not assigned, so whatever
  // refers to the template by id still finds it.
  element->name = std::move(original->name);
  element->type = std::move(original->type);
  element->color = std::move(original->color);
  element->fields = std::move(original->fields);
  element->updated_at = now_rfc3339();
  return save_and_answer(**session, *element);
}

Status delete_template(SessionSlot& slot, std::string_view sent_id) {
  // Owned: the sent id may view the very template being removed.
  const std::string template_id(sent_id);
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const Template* element = find_by_id(data.templates, template_id);
  if (element == nullptr) return fail(std::string(kTemplateMissing));
  if (template_usage_count(data, template_id) > 0) return fail(std::string(kTemplateInUse));

  // Has to run before the erase below, as element points into the list. The type is noted once,
  // however often a template of that type is deleted.
  if (element->is_system) {
    auto& deleted = data.deleted_system_template_types;
    if (std::find(deleted.begin(), deleted.end(), element->type) == deleted.end()) {
      deleted.push_back(element->type);
    }
  }
  std::erase_if(data.templates, [&](const Template& t) { return t.id == template_id; });
  // Runs after the erase, so the categories are repaired against the templates that remain.
  repair_category_default_templates(data.categories, data.templates);
  record_sync_tombstone(data, "template", template_id);
  return save_session(**session);
}

Result<Template> copy_template(SessionSlot& slot, std::string_view template_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const Template* source = find_by_id(data.templates, template_id);
  if (source == nullptr) return fail(std::string(kTemplateMissing));

  // Neither text is checked: a copy of a copy doubles suffix and prefix.
  Template copy =
      Template::make(source->name + " 副本", "custom_" + source->type, false, source->fields);
  copy.color = source->color;
  // Nothing may read source from here on: push_back can move the list to new memory and leave the
  // pointer dangling.
  data.templates.push_back(copy);
  return save_and_answer(**session, std::move(copy));
}

}  // namespace quillmar

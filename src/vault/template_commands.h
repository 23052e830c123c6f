// Bodies of the template commands, under the same frame as the category
// commands (vault/organisation_commands.h): the caller holds the session lock
// and has read the argument. A template that records, recycle-bin records or
// drafts use keeps its field list and its type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "document/elements.h"
#include "document/vault_data.h"
#include "storage/session.h"

namespace quillmar {

// Argument records; "color" is optional (empty text), the other keys required.
struct TemplateInput {
  std::string name;
  std::string type;
  std::string color;
  std::vector<TemplateField> fields;
  static Result<TemplateInput> from_command_arg(const json::Value& value);
};

struct TemplateUpdateInput {
  std::string id;
  std::string name;
  std::string type;
  std::string color;
  std::vector<TemplateField> fields;
  static Result<TemplateUpdateInput> from_command_arg(const json::Value& value);
};

// "模板名称不能为空" for a blank name, else "模板至少需要一个字段" for no fields.
Status validate_template_input(std::string_view name, std::size_t field_count);
// Records, recycle-bin records and drafts that carry the id.
std::size_t template_usage_count(const VaultData& data, std::string_view template_id);
// Same length and, position by position, the same members.
bool template_fields_equal(const std::vector<TemplateField>& a,
                           const std::vector<TemplateField>& b);

Result<Template> add_template(SessionSlot& slot, const TemplateInput& input);
Result<Template> update_template(SessionSlot& slot, const TemplateUpdateInput& input);
// Back to the built-in definition of its type; keeps id, is_system, created_at.
Result<Template> reset_system_template(SessionSlot& slot, std::string_view template_id);
// Answers JSON null on success.
Status delete_template(SessionSlot& slot, std::string_view template_id);
// "<name> 副本" of type "custom_<type>", never a system template.
Result<Template> copy_template(SessionSlot& slot, std::string_view template_id);

}  // namespace quillmar

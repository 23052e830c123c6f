// Bodies of the category and project commands. The caller holds the session
// lock for the whole call (a poisoned lock is its "保险箱未解锁") and has read
// the argument; each body answers "保险箱未解锁" without an open vault and
// "应用界面已锁定" behind the app lock before anything else. Every check runs
// before the change; a failed save answers its text and keeps the change.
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

// Argument records. Required keys have no default; the others default to
// empty text.
struct CategoryInput {
  std::string name;
  std::string icon;
  std::string default_template_id;
  static Result<CategoryInput> from_command_arg(const json::Value& value);
};

struct RenameCategoryInput {
  std::string id;
  std::string name;
  std::string icon;
  std::string default_template_id;
  static Result<RenameCategoryInput> from_command_arg(const json::Value& value);
};

struct ProjectInput {
  std::string name;
  std::string description;
  static Result<ProjectInput> from_command_arg(const json::Value& value);
};

struct ProjectUpdateInput {
  std::string id;
  std::string name;
  std::string description;
  static Result<ProjectUpdateInput> from_command_arg(const json::Value& value);
};

// Records, recycle-bin records and drafts that carry the id, compared exactly.
std::size_t category_usage_count(const VaultData& data, std::string_view category_id);
std::size_t project_usage_count(const VaultData& data, std::string_view project_id);

Result<Category> add_category(SessionSlot& slot, const CategoryInput& input);
Result<Category> rename_category(SessionSlot& slot, const RenameCategoryInput& input);
// Answers JSON null on success.
Status delete_category(SessionSlot& slot, std::string_view category_id);
// Answers the whole list, sorted by the new positions.
Result<std::vector<Category>> reorder_categories(SessionSlot& slot,
                                                 const std::vector<std::string>& category_ids);

Result<Project> add_project(SessionSlot& slot, const ProjectInput& input);
Result<Project> update_project(SessionSlot& slot, const ProjectUpdateInput& input);
Status delete_project(SessionSlot& slot, std::string_view project_id);
Result<std::vector<Project>> reorder_projects(SessionSlot& slot,
                                              const std::vector<std::string>& project_ids);

}  // namespace quillmar

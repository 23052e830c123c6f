/*
 * Adds, edits, deletes and reorders the categories and projects of the open vault. A command
 * argument is read through a field table into an input struct; the command body then takes the
 * session from visible_session, checks the input, changes VaultData in place and saves as its last
 * step. Deleting and reordering are written once as templates, and pointers to members tell them
 * which list and which record and draft ids to work on. The lists are plain vectors, so pointers
 * and views into them hold only until the next insert, erase or sort.
 */
#include "vault/organisation_commands.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "common/json/codec.h"
#include "common/text.h"
#include "common/time.h"
#include "document/catalog.h"
#include "storage/save.h"
#include "vault/catalog_steps.h"
#include "vault/normalize.h"

namespace quillmar::json {

// Only "name" is marked required. A missing icon or template id arrives as empty text and is
// settled later by add_category.
template <>
struct Describe<CategoryInput> {
  using T = CategoryInput;
  static constexpr std::string_view name = "struct CategoryInput";
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), field("icon", &T::icon),
                      field("default_template_id", &T::default_template_id));
};

// An omitted icon or template id is not "keep the old one": it arrives as empty text, and
// rename_category derives both values anew from what was sent.
template <>
struct Describe<RenameCategoryInput> {
  using T = RenameCategoryInput;
  static constexpr std::string_view name = "struct RenameCategoryInput";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), field("icon", &T::icon),
                      field("default_template_id", &T::default_template_id));
};

template <>
struct Describe<ProjectInput> {
  using T = ProjectInput;
  static constexpr std::string_view name = "struct ProjectInput";
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), field("description", &T::description));
};

// Leaving out "description" clears the stored one, since update_project writes the empty default
// over it.
template <>
struct Describe<ProjectUpdateInput> {
  using T = ProjectUpdateInput;
  static constexpr std::string_view name = "struct ProjectUpdateInput";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                 field("description", &T::description));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

constexpr std::string_view kCategoryNameEmpty = "类目名称不能为空";
constexpr std::string_view kCategoryMissing = "类目不存在";
constexpr std::string_view kCategoryInUse =
    "该类目仍被正式记录、回收站或未完成记录使用，请先处理相关资料";
constexpr std::string_view kCategoryOrderInvalid = "类目排序数据无效";
constexpr std::string_view kProjectNameEmpty = "项目名称不能为空";
constexpr std::string_view kProjectMissing = "项目不存在";
constexpr std::string_view kProjectInUse =
    "该项目仍被正式记录、回收站或未完成记录使用，请先处理相关资料";
constexpr std::string_view kProjectOrderInvalid = "项目排序数据无效";

// Must be asked before the new element is appended: with three elements at 0, 1 and 2 it gives 3,
// the next zero-based place.
template <class T>
std::int32_t next_sort_order(const std::vector<T>& list) {
  return static_cast<std::int32_t>(list.size());
}

// Removes every element with the id (when nothing uses it), leaves a
// tombstone and saves; the remaining sort orders keep their gap.
template <class T>
Status delete_element(SessionSlot& slot, std::vector<T> VaultData::*list,
                      std::string Record::*record_member, std::string VaultDraft::*draft_member,
                      std::string_view sent_id, std::string_view kind, std::string_view in_use,
                      std::string_view missing) {
  // Owned: the sent id may view the very element being removed.
  const std::string id(sent_id);
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  // Usage is judged before existence, so an id that a record still carries answers `in_use` even
  // when no element has it.
  if (element_usage_count(data, record_member, draft_member, id) > 0)
    return fail(std::string(in_use));
  // The count of erased elements doubles as the existence check, which spares a separate lookup.
  const auto removed = std::erase_if(data.*list, [&](const T& e) { return e.id == id; });
  if (removed == 0) return fail(std::string(missing));
  // Reached only after an element really went, so an unknown id leaves no tombstone behind.
  record_sync_tombstone(data, kind, id);
  return save_session(**session);
}

// The sent ids must name every element exactly once; positions follow them.
template <class T>
Result<std::vector<T>> reorder_elements(SessionSlot& slot, std::vector<T> VaultData::*list,
                                        const std::vector<std::string>& ids,
                                        std::string_view invalid) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  std::vector<T>& elements = (*session)->data.*list;
  // Both sets hold views into `ids` and the elements' own ids. They are compared before the sort
  // below moves the elements, and must not be read after it.
  const std::set<std::string_view> sent(ids.begin(), ids.end());
  std::set<std::string_view> existing;
  for (const T& e : elements) existing.insert(e.id);
  // The size tests catch repeats that the set comparison alone would miss. For elements a and b,
  // the ids a, b, b form an equal set but number three against two, and a, a shrinks to a set of
  // one. An empty list with no ids passes and is still saved.
  if (ids.size() != existing.size() || sent.size() != ids.size() || sent != existing) {
    return fail(std::string(invalid));
  }
  // One time for the whole call, so every element carries the same stamp, including those whose
  // position did not change.
  const std::string now = now_rfc3339();
  for (T& e : elements) {
    // The search cannot miss, because the sets were found equal above. With ids c, a, b the
    // element a gets 1, b gets 2 and c gets 0. This also closes gaps left by deletions.
    const auto position = std::find(ids.begin(), ids.end(), e.id) - ids.begin();
    e.sort_order = static_cast<std::int32_t>(position);
    e.updated_at = now;
  }
  // The stored vector itself is put in the new order, so its sequence and the sort orders agree in
  // both the save and the answer.
  std::stable_sort(elements.begin(), elements.end(),
                   [](const T& a, const T& b) { return a.sort_order < b.sort_order; });
  return save_and_answer(**session, elements);
}

}  // namespace

Result<CategoryInput> CategoryInput::from_command_arg(const json::Value& value) {
  return json::read_record<CategoryInput>(value);
}
Result<RenameCategoryInput> RenameCategoryInput::from_command_arg(const json::Value& value) {
  return json::read_record<RenameCategoryInput>(value);
}
Result<ProjectInput> ProjectInput::from_command_arg(const json::Value& value) {
  return json::read_record<ProjectInput>(value);
}
Result<ProjectUpdateInput> ProjectUpdateInput::from_command_arg(const json::Value& value) {
  return json::read_record<ProjectUpdateInput>(value);
}

// Goes through the same members as delete_category, so a count of zero here means the deletion is
// not refused for use.
std::size_t category_usage_count(const VaultData& data, std::string_view category_id) {
  return element_usage_count(data, &Record::category_id, &VaultDraft::category_id, category_id);
}

std::size_t project_usage_count(const VaultData& data, std::string_view project_id) {
  return element_usage_count(data, &Record::project_id, &VaultDraft::project_id, project_id);
}

// Names are not compared with those already stored, so two categories may share one. The icon is
// worked out from the trimmed name, which is why the name check comes first.
Result<Category> add_category(SessionSlot& slot, const CategoryInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  // A view into input.name, copied only when the category is made; `input` must outlive it. A name
  // of nothing but white space ends up empty and is refused.
  const std::string_view name = trim_white_space(input.name);
  if (name.empty()) return fail(std::string(kCategoryNameEmpty));
  // Gives plain text rather than a Result, so a template id cannot make the command fail at this
  // step.
  std::string default_template =
      resolve_default_template_id(data.templates, input.default_template_id);
  auto icon = normalize_category_icon(input.icon, name);
  if (!icon) return Err{std::move(icon).error()};

  Category category = Category::make(std::string(name), next_sort_order(data.categories));
  category.icon = std::move(*icon);
  category.default_template_id = std::move(default_template);
  // Pushed as a copy, which leaves the local one free to be moved into the answer.
  data.categories.push_back(category);
  return save_and_answer(**session, std::move(category));
}

// Replaces name, icon and default template together; the id and the sort order stay, so records
// that refer to the category need no change.
Result<Category> rename_category(SessionSlot& slot, const RenameCategoryInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const std::string_view name = trim_white_space(input.name);
  if (name.empty()) return fail(std::string(kCategoryNameEmpty));
  std::string default_template =
      resolve_default_template_id(data.templates, input.default_template_id);
  // Points into the vector. Nothing below adds or removes categories, so it holds until the answer
  // is taken from it.
  Category* category = find_by_id(data.categories, input.id);
  if (category == nullptr) return fail(std::string(kCategoryMissing));
  auto icon = normalize_category_icon(input.icon, name);
  // The last refusal before the first assignment: an icon that fails leaves the stored category
  // whole, not half renamed.
  if (!icon) return Err{std::move(icon).error()};

  category->name = std::string(name);
  category->icon = std::move(*icon);
  category->default_template_id = std::move(default_template);
  category->updated_at = now_rfc3339();
  return save_and_answer(**session, *category);
}

// The kind "category" goes into the tombstone and keeps it apart from a project's, as both go
// through delete_element.
Status delete_category(SessionSlot& slot, std::string_view category_id) {
  return delete_element(slot, &VaultData::categories, &Record::category_id,
                        &VaultDraft::category_id, category_id, "category", kCategoryInUse,
                        kCategoryMissing);
}

Result<std::vector<Category>> reorder_categories(SessionSlot& slot,
                                                 const std::vector<std::string>& category_ids) {
  return reorder_elements(slot, &VaultData::categories, category_ids, kCategoryOrderInvalid);
}

// Only the name can be refused; the description is trimmed and may end up empty.
Result<Project> add_project(SessionSlot& slot, const ProjectInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const std::string_view name = trim_white_space(input.name);
  if (name.empty()) return fail(std::string(kProjectNameEmpty));

  Project project =
      Project::make(std::string(name), std::string(trim_white_space(input.description)),
                    next_sort_order(data.projects));
  data.projects.push_back(project);
  return save_and_answer(**session, std::move(project));
}

// The blank name is refused before the id is looked up, so a call wrong in both answers the name's
// text.
Result<Project> update_project(SessionSlot& slot, const ProjectUpdateInput& input) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  const std::string_view name = trim_white_space(input.name);
  if (name.empty()) return fail(std::string(kProjectNameEmpty));
  Project* project = find_by_id(data.projects, input.id);
  if (project == nullptr) return fail(std::string(kProjectMissing));

  // Both checks are done by now, so the three members change together or not at all.
  project->name = std::string(name);
  project->description = std::string(trim_white_space(input.description));
  project->updated_at = now_rfc3339();
  return save_and_answer(**session, *project);
}

Status delete_project(SessionSlot& slot, std::string_view project_id) {
  return delete_element(slot, &VaultData::projects, &Record::project_id, &VaultDraft::project_id,
                        project_id, "project", kProjectInUse, kProjectMissing);
}

Result<std::vector<Project>> reorder_projects(SessionSlot& slot,
                                              const std::vector<std::string>& project_ids) {
  return reorder_elements(slot, &VaultData::projects, project_ids, kProjectOrderInvalid);
}

}  // namespace quillmar

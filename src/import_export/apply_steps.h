// The steps an import takes for one row: choosing where its record goes,
// building that record, merging it into a record it duplicates. The flow
// that runs them in order is apply.cpp's.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "import_export/model.h"
#include "import_export/plan.h"
#include "import_export/preview.h"
#include "vault/field_provenance.h"
#include "vault/lookup.h"

namespace quillmar::import_steps {

inline constexpr std::string_view kSensitiveConflict =
    "import_sensitive_conflict_requires_explicit_action";

// Template types that start no default category, and the category of that
// name they belong in.
inline constexpr std::pair<std::string_view, std::string_view> kCategoryOfType[] = {
    {"bank_card", "个人资料"},
    {"ssh_key", "服务器"},
};

// The first of `keys` that names a field of the template, else `fallback`.
template <std::size_t N>
std::string_view first_template_key(const Template& element,
                                    const std::array<std::string_view, N>& keys,
                                    std::string_view fallback) {
  for (std::string_view key : keys) {
    const bool present = std::any_of(element.fields.begin(), element.fields.end(),
                                     [key](const TemplateField& f) { return f.key == key; });
    if (present) return key;
  }
  return fallback;
}

// Where a new record goes and under which keys its password and url sit.
struct Target {
  const Template* element = nullptr;
  const Category* category = nullptr;
  std::string_view password_key;
  std::string_view url_key;
  // The secret keys of the template a record of this target is stamped by.
  std::vector<std::string> secret_keys;
};

// Chooses template and category per record. The choice depends only on the
// guessed template type, so each type is resolved once.
class TargetChooser {
 public:
  TargetChooser(const VaultData& data, const ImportPlanRequest& request)
      : data_(data), request_(request) {}

  Result<const Target*> choose(const NormalizedImportRecord& record) {
    const std::string_view type = request_.target_template_id.empty()
                                      ? guess_template_type(record.source_type)
                                      : std::string_view();
    const Template* named_template = request_.target_template_id.empty()
                                         ? by_name(data_.templates, record.template_name)
                                         : nullptr;
    const Category* named_category = request_.target_category_id.empty()
                                         ? by_name(data_.categories, record.category_name)
                                         : nullptr;
    const auto key = std::make_tuple(type, named_template, named_category);
    if (auto found = chosen_.find(key); found != chosen_.end()) return &found->second;
    auto element = named_template ? Result<const Template*>(named_template) : choose_template(type);
    if (!element) return Err{std::move(element).error()};
    auto category =
        named_category ? Result<const Category*>(named_category) : choose_category(**element);
    if (!category) return Err{std::move(category).error()};
    // The stamps follow the first template of the chosen id, as for any record.
    const Template* stamped = find_template(data_.templates, (**element).id);
    Target target{
        *element, *category,
        first_template_key<4>(
            **element, {"password", "login_password", "api_secret", "license_key"}, "password"),
        first_template_key<3>(**element, {"url", "host", "panel_url"}, "url"),
        stamped ? secret_field_keys(*stamped) : std::vector<std::string>()};
    return &chosen_.emplace(key, target).first->second;
  }

 private:
  Result<const Template*> choose_template(std::string_view type) const {
    const auto& list = data_.templates;
    if (!request_.target_template_id.empty()) {
      for (const Template& t : list) {
        if (t.id == request_.target_template_id) return &t;
      }
      return fail("import_template_invalid");
    }
    for (std::string_view wanted : {type, std::string_view("free_text")}) {
      for (const Template& t : list) {
        if (t.type == wanted) return &t;
      }
    }
    return fail("import_template_missing");
  }

  Result<const Category*> choose_category(const Template& element) const {
    const auto& list = data_.categories;
    if (!request_.target_category_id.empty()) {
      for (const Category& c : list) {
        if (c.id == request_.target_category_id) return &c;
      }
      return fail("import_category_invalid");
    }
    for (const Category& c : list) {
      if (c.default_template_id == element.id) return &c;
    }
    // No default category starts with a card or a key: they go where a user
    // keeps them, by the category's name.
    for (const auto& [type, name] : kCategoryOfType) {
      if (element.type != type) continue;
      for (const Category& c : list) {
        if (c.name == name) return &c;
      }
    }
    for (const Category& c : list) {
      if (c.name == "其他") return &c;
    }
    return fail("import_category_missing");
  }

  // The first element of this name; none for an empty name.
  template <class T>
  static const T* by_name(const std::vector<T>& list, std::string_view name) {
    if (name.empty()) return nullptr;
    for (const T& element : list) {
      if (element.name == name) return &element;
    }
    return nullptr;
  }

  const VaultData& data_;
  const ImportPlanRequest& request_;
  std::map<std::tuple<std::string_view, const Template*, const Category*>, Target> chosen_;
};

// The vault record made of one imported record, provenance stamped.
Record build_record(const NormalizedImportRecord& in, const Target& target,
                    const ImportSession& session, const ImportPlanRequest& request,
                    const std::vector<Template>& templates, UuidBatch& ids);

// Merges the new record into the existing one: empty or missing fields are
// filled (with their provenance), a differing sensitive value refuses.
Status merge_into(Record& existing, const Record& incoming);

// Zeroes a record that will not be kept.
void drop_record(Record& record) noexcept;

}  // namespace quillmar::import_steps

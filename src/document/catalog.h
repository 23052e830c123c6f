// The fixed catalogue every vault starts from: default categories, built-in
// templates, category icons, template colours and default-template rules.
// Every function builds fresh values; nothing is cached.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/elements.h"

namespace quillmar {

// The icon names a category may carry, compared byte for byte.
inline constexpr std::array<std::string_view, 17> kCategoryIcons = {
    "globe",    "server", "database", "wallet",    "exchange",    "id-card",
    "building", "user",   "tag",      "key",       "wifi",        "cloud",
    "folder",   "shield", "terminal", "file-text", "credit-card",
};

// The nine starting categories, sort orders 0 to 8, default templates unset.
std::vector<Category> default_categories();
// The fourteen built-in templates with new ids and time stamps.
std::vector<Template> system_templates();

// The icon of the first keyword the untrimmed name contains; "tag" for none.
std::string category_icon(std::string_view category_name);
// The trimmed icon when it is in the vocabulary, the name's icon when blank,
// else "类目图标无效".
Result<std::string> normalize_category_icon(std::string_view icon, std::string_view category_name);

// The palette colour of the trimmed type; "#4F6DF5" for unlisted types.
std::string template_color(std::string_view template_type);
// "#RRGGBB" trimmed and upper-cased, the type's colour when blank, else
// "模板颜色必须使用 #RRGGBB 格式".
Result<std::string> normalize_template_color(std::string_view color,
                                             std::string_view template_type);

// Points every category whose default_template_id names no template at the
// first template of the type its name maps to, else the first template.
void repair_category_default_templates(std::vector<Category>& categories,
                                       const std::vector<Template>& templates);
// The requested id when a template has it, else the first template's id.
std::string resolve_default_template_id(const std::vector<Template>& templates,
                                        std::string_view requested_id);

}  // namespace quillmar

// First-match lookups the vault rules share.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "document/elements.h"

namespace quillmar {

// The first template with exactly this id; later duplicates never count.
inline const Template* find_template(const std::vector<Template>& templates, std::string_view id) {
  const auto found = std::find_if(templates.begin(), templates.end(),
                                  [id](const Template& t) { return t.id == id; });
  return found != templates.end() ? &*found : nullptr;
}

// The stored value, or the empty text when the key is absent.
inline std::string_view field_value(const std::map<std::string, std::string>& fields,
                                    const std::string& key) {
  const auto found = fields.find(key);
  return found != fields.end() ? std::string_view(found->second) : std::string_view();
}

}  // namespace quillmar

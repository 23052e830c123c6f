// First-match lookups the vault rules share.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/elements.h"

namespace quillmar {

// The first element with exactly this id, or null; later duplicates never count.
template <class T>
const T* find_by_id(const std::vector<T>& list, std::string_view id) {
  const auto found =
      std::find_if(list.begin(), list.end(), [id](const T& e) { return e.id == id; });
  return found != list.end() ? &*found : nullptr;
}

template <class T>
T* find_by_id(std::vector<T>& list, std::string_view id) {
  return const_cast<T*>(find_by_id(std::as_const(list), id));
}

inline const Template* find_template(const std::vector<Template>& templates, std::string_view id) {
  return find_by_id(templates, id);
}

template <class T>
bool contains_id(const std::vector<T>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [id](const T& e) { return e.id == id; });
}

// The stored value, or the empty text when the key is absent.
inline std::string_view field_value(const RecordFields& fields, std::string_view key) {
  const auto found = fields.find(key);
  return found != fields.end() ? std::string_view(found->second) : std::string_view();
}

}  // namespace quillmar

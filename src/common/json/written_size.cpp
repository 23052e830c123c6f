#include "common/json/written_size.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quillmar::json {

std::size_t written_size(std::string_view text) {
  std::size_t size = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;
    } else {
      size += 1;
    }
  }
  return size;
}

std::size_t written_size(const Value& tree) {
  using T = Value::value_t;
  switch (tree.type()) {
    case T::boolean:
      return tree.get<bool>() ? 4 : 5;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: {
      std::string number;
      write_value(number, tree);
      return number.size();
    }
    case T::string:
      return written_size(tree.get_ref<const std::string&>());
    case T::array: {
      std::size_t size = tree.empty() ? 2 : 1 + tree.size();
      for (const auto& element : tree) size += written_size(element);
      return size;
    }
    case T::object: {
      // Braces, a colon per member and the commas between them.
      std::size_t size = tree.empty() ? 2 : 2 * tree.size() + 1;
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        size += written_size(it.key()) + written_size(it.value());
      }
      return size;
    }
    case T::null:
    case T::discarded:
    case T::binary:
      break;
  }
  return 4;  // null, and binary written as null
}

}  // namespace quillmar::json

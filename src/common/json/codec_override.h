// write_struct with some members written by the caller (member_override.h).
// Include only from the .cpp files that define stored types.
#pragma once

#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "common/json/codec.h"
#include "common/json/member_override.h"

namespace quillmar::json {

// The same bytes as write_struct<T> of a value whose overridden members held
// what the overrides write.
template <class T>
void write_struct_overriding(std::string& out, const T& value,
                             std::span<const MemberOverride> overrides) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out += "\":";
  };
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          for (const MemberOverride& o : overrides) {
            if (o.key != field.key) continue;
            if (o.omit) return;
            key(field.key);
            o.write(out, o.context);
            return;
          }
          const auto& member = value.*field.member;
          if (field.omit && field.omit(member)) return;
          key(field.key);
          std::decay_t<decltype(field)>::codec::write(out, member);
        };
        (one(f), ...);
      },
      Describe<T>::fields);
  out.push_back('}');
}

}  // namespace quillmar::json

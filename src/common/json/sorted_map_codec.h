// The map codec for maps that are large and stored in key order (the field
// stamps, a record's fields): reading appends at the end while the keys come in
// order, instead of searching the tree for each. Same results as Codec<Map>,
// a repeated key included. Include only beside codec.h.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/json/codec.h"

namespace quillmar::json {

template <class X>
struct SortedMapCodec : Codec<std::map<std::string, X>> {
  using Map = std::map<std::string, X>;
  using Codec<Map>::read;

  static Status read(Reader& r, Map& out) {
    if (r.peek() != Token::kObject) return fail(r.invalid_type("a map"));
    if (auto s = r.begin_object(); !s) return s;
    Map map;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      X x{};
      if (auto s = Codec<X>::read(r, x); !s) return s;
      if (map.empty() || map.rbegin()->first < key) {
        map.emplace_hint(map.end(), key, std::move(x));
      } else {
        map.insert_or_assign(key, std::move(x));
      }
    }
    out = std::move(map);
    return {};
  }
};

}  // namespace quillmar::json

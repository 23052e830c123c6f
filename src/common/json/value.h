// JSON value trees. Objects keep one member per key, sorted by the key's
// bytes; non-negative integers are unsigned. The tree type is nlohmann::json,
// declared here only so heavy headers stay out of widely included ones.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/result.h"

namespace quillmar::json {

using Value = nlohmann::json;

// One value from the reader into a tree; a repeated key keeps the last value.
Result<Value> parse_value(Reader& reader);
// A whole text: nesting budget 128, only whitespace after the value.
Result<Value> parse(std::string_view text);
// Checks that a whole text is one well-formed value, at any depth.
Status validate(std::string_view text);
// Checks that a whole text is one well-formed value nesting within `budget`
// as parse counts it, without recursing: for text bound for a recursive
// parser or writer.
Status check_nesting(std::string_view text, int budget = kDefaultNestingBudget);

// Compact text of a tree, members in the tree's order.
void write_value(std::string& out, const Value& value);
std::string to_text(const Value& value);

// How error texts name a tree value: "null", "integer `5`", "map", ...
std::string describe_value(const Value& value);
std::string invalid_type(const Value& value, std::string_view expected);

}  // namespace quillmar::json

// Internal to the page bridge: the compact JSON its messages and answers
// are written in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/desktop_shell.h"

namespace quillmar::page_json {

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline InvokeAnswer rejected(std::string_view text) {
  return {false, dump(nlohmann::json(std::string(text)))};
}
inline InvokeAnswer resolved(std::string json_text) { return {true, std::move(json_text)}; }
inline InvokeAnswer status_answer(const Status& status) {
  return status ? resolved("null") : rejected(status.error());
}

}  // namespace quillmar::page_json

/*
 * Builds the JSON answers to commands. A rejection carries a false flag and its text as one JSON
 * string; resolve_command_result responds exactly once, with the error text or the null answer.
 */
#include "shell/answer.h"

#include <fmt/format.h>

namespace quillmar {

void write_answer(std::string& out, const json::Value& value) { json::write_value(out, value); }

InvokeAnswer rejected_answer(std::string_view text) {
  InvokeAnswer answer{false, {}};
  json::write_string(answer.json, text);
  return answer;
}

InvokeAnswer command_not_found(std::string_view command) {
  return rejected_answer(fmt::format("Command {} not found", command));
}

void resolve_command_result(const InvokeResponder& respond, Status outcome) {
  if (!outcome) {
    respond(rejected_answer(outcome.error()));
    return;
  }
  respond(answer_of(NullAnswer{}));
}

}  // namespace quillmar

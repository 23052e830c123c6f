// The password generator's commands.
#include <string>
#include <utility>

#include "password_generator/generator_commands.h"
#include "shell/answer.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

// The generator reads its whole argument object itself and answers JSON text.
// Without a JSON payload the refusal is the one of reading "config".
void answer_json_text(const CommandArgs& args, const InvokeResponder& respond,
                      Result<std::string> (*body)(const json::Value&)) {
  if (args.payload() == nullptr) return respond(rejected_answer(args.required("config").error()));
  auto text = body(*args.payload());
  if (!text) return respond(rejected_answer(text.error()));
  respond(answer_of(JsonText{std::move(*text)}));
}

void handle_generate_secure_passphrase(Application&, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  answer_json_text(args, respond, &generate_secure_passphrase_command);
}

void handle_generate_secure_password(Application&, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  answer_json_text(args, respond, &generate_secure_password_command);
}

constexpr CommandRow kRows[] = {
    {"generate_secure_passphrase", false, &handle_generate_secure_passphrase},
    {"generate_secure_password", false, &handle_generate_secure_password},
};

}  // namespace

CommandRows generator_command_rows() { return kRows; }

}  // namespace quillmar

// The page's generator commands. Each takes the command's argument object,
// reads its `config` and answers the compact JSON of a GeneratedPassword, or
// the text the page's call is rejected with.
#pragma once

#include <string>

#include "common/json/value.h"
#include "common/result.h"
#include "password_generator/passphrase_generator.h"
#include "password_generator/password_generator.h"

namespace quillmar {

// Bodies over a read configuration: the generator's message is the error, unchanged.
Result<std::string> generate_secure_password(const PasswordGeneratorConfig& config);
Result<std::string> generate_secure_passphrase(const PassphraseGeneratorConfig& config);

// An unreadable or missing `config` is refused with
// "invalid args `config` for command `<command>`: <reader message>".
Result<std::string> generate_secure_password_command(const json::Value& args);
Result<std::string> generate_secure_passphrase_command(const json::Value& args);

}  // namespace quillmar

/*
 * Serves the two generator commands, from the JSON arguments of a call to the JSON text of its
 * answer. A command entry point has its `config` argument read into a typed config, and only when
 * that succeeds does the matching typed function generate and write the result. A failure at
 * either step comes back as an error in place of the answer.
 */
#include "password_generator/generator_commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace quillmar {

namespace {

template <class Config>
Result<Config> read_config_arg(const json::Value& args, std::string_view command) {
  const auto prefix = fmt::format("invalid args `config` for command `{}`: ", command);
  // Only an object is searched; other arguments get the same "missing required key" error as an
  // object without `config`. A `config` that is present but null still goes on to
  // from_command_arg(), which judges it.
  const auto found = args.is_object() ? args.find("config") : args.end();
  if (!args.is_object() || found == args.end()) {
    return fail(fmt::format("{}command {} missing required key config", prefix, command));
  }
  auto config = Config::from_command_arg(*found);
  if (!config) return fail(prefix + config.error());
  return config;
}

Result<std::string> answer(Result<GeneratedPassword> generated) {
  // The generator's error passes on unchanged, without the "invalid args" prefix that config
  // errors carry.
  if (!generated) return Err{std::move(generated).error()};
  std::string out;
  generated->write_json(out);
  return out;
}

template <class Config>
Result<std::string> run_command(const json::Value& args, std::string_view command,
                                Result<std::string> (*body)(const Config&)) {
  // `command` only names the call in error texts; `Config` and `body` decide what is parsed and
  // run.
  auto config = read_config_arg<Config>(args, command);
  if (!config) return Err{std::move(config).error()};
  return body(*config);
}

}  // namespace

Result<std::string> generate_secure_password(const PasswordGeneratorConfig& config) {
  return answer(generate_password(config));
}

Result<std::string> generate_secure_passphrase(const PassphraseGeneratorConfig& config) {
  return answer(generate_passphrase(config));
}

Result<std::string> generate_secure_password_command(const json::Value& args) {
  return run_command<PasswordGeneratorConfig>(args, "generate_secure_password",
                                              &generate_secure_password);
}

Result<std::string> generate_secure_passphrase_command(const json::Value& args) {
  return run_command<PassphraseGeneratorConfig>(args, "generate_secure_passphrase",
                                                &generate_secure_passphrase);
}

}  // namespace quillmar

/*
 * Gives typed access to the JSON arguments of one command. The constructor parses the payload once
 * and keeps the tree or the parse error; nothing is reported until an argument is read. Reads go
 * through present(), which finds the key, and the mandatory ones through required() on top of it;
 * read_arguments fills several targets in one call. The pointers these two return lead into the
 * tree, so they must not outlive the object that owns it.
 */
#include "shell/arguments.h"

#include <fmt/format.h>

#include <type_traits>

#include "common/json/codec.h"

namespace quillmar {

// Bad JSON does not fail here, so a command that reads no argument is not stopped by it.
CommandArgs::CommandArgs(std::string_view command, std::string_view payload, bool bytes_payload)
    : command_(command), bytes_payload_(bytes_payload) {
  if (bytes_payload_) return;
  // An empty payload counts as an empty map: its keys are then reported as missing, not as a parse
  // error.
  auto parsed = json::parse(payload.empty() ? std::string_view("{}") : payload);
  if (parsed) {
    payload_ = std::make_unique<json::Value>(std::move(*parsed));
  } else {
    parse_error_ = parsed.error();
  }
}

// Keys too: a map argument can be keyed by what the user typed.
CommandArgs::~CommandArgs() {
  if (payload_) wipe(*payload_);
}
// The moved-from object is left without a tree, so its destructor skips the wipe and the new owner
// does it.
CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Three outcomes: an error for an unusable payload, a null pointer for an absent key, else a
// pointer to the value, which may itself be JSON null.
Result<const json::Value*> CommandArgs::present(std::string_view key) const {
  if (bytes_payload_) {
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                         "used a bytes payload",
                                         command_, key)));
  }
  if (!payload_) return fail(invalid(key, parse_error_));
  // A payload such as [1] parses but has no keys, so it is refused by its type.
  if (!payload_->is_object()) {
    return fail(invalid(key, json::invalid_type(*payload_, "a map")));
  }
  auto found = payload_->find(key);
  if (found == payload_->end()) return static_cast<const json::Value*>(nullptr);
  return &*found;
}

Result<const json::Value*> CommandArgs::required(std::string_view key) const {
  auto value = present(key);
  if (!value) return value;
  // Only an absent key stops here; an explicit JSON null is passed on for the reader to judge.
  if (*value == nullptr) {
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return value;
}

namespace {

// The codec decides on type and range; its error is wrapped with the key and command name.
template <class T>
Result<T> read_as(const CommandArgs& args, std::string_view key) {
  auto value = args.required(key);
  if (!value) return Err{std::move(value).error()};
  T out{};
  if (auto read = json::Codec<T>::read(**value, out); !read) {
    return Err{args.invalid(key, read.error())};
  }
  return out;
}

}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const {
  return read_as<std::string>(*this, key);
}

// An absent key and an explicit null both give an empty optional; a value the codec refuses is
// still an error.
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto value = present(key);
  if (!value) return Err{std::move(value).error()};
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  std::string out;
  if (auto read = json::Codec<std::string>::read(**value, out); !read) {
    return Err{invalid(key, read.error())};
  }
  return std::optional<std::string>(std::move(out));
}

Result<bool> CommandArgs::boolean(std::string_view key) const { return read_as<bool>(*this, key); }

Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  return read_as<std::int64_t>(*this, key);
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return read_as<std::uint32_t>(*this, key);
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_as<std::vector<std::string>>(*this, key);
}

}  // namespace quillmar

namespace quillmar {

// Builds the secret straight from the string inside the tree, without the plain std::string that
// text() would create on the way.
Result<SecretString> CommandArgs::secret_text(std::string_view key) const {
  auto value = required(key);
  if (!value) return Err{std::move(value).error()};
  // Must precede get_ref, which throws on a value of another type.
  if (!(*value)->is_string()) return Err{invalid(key, json::invalid_type(**value, "a string"))};
  return SecretString((*value)->get_ref<const std::string&>());
}

// Absent and null both give a default SecretString, so the caller cannot tell them apart.
Result<SecretString> CommandArgs::optional_secret_text(std::string_view key) const {
  auto value = present(key);
  if (!value) return Err{std::move(value).error()};
  if (*value == nullptr || (*value)->is_null()) return SecretString();
  if (!(*value)->is_string()) return Err{invalid(key, json::invalid_type(**value, "a string"))};
  return SecretString((*value)->get_ref<const std::string&>());
}

}  // namespace quillmar

namespace quillmar {

// Reads in slot order and stops at the first error. If the second of three fails, the first target
// is already written and the third untouched.
Status read_arguments(const CommandArgs& args, std::initializer_list<ArgumentSlot> slots) {
  for (const ArgumentSlot& slot : slots) {
    Status read = std::visit(
        [&](auto* out) -> Status {
          using Out = std::remove_pointer_t<decltype(out)>;
          auto value = [&] {
            // The target's type picks the reader, so a SecretString slot goes through secret_text;
            // what is neither text nor secret is read as a boolean.
            if constexpr (std::is_same_v<Out, std::string>)
              return args.text(slot.key);
            else if constexpr (std::is_same_v<Out, SecretString>)
              return args.secret_text(slot.key);
            else
              return args.boolean(slot.key);
          }();
          if (!value) return Err{std::move(value).error()};
          *out = std::move(*value);
          return {};
        },
        slot.out);
    if (!read) return read;
  }
  return {};
}

}  // namespace quillmar

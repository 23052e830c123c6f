// Reading a command's arguments from the page's payload. The payload is
// parsed once into a value tree (a repeated key keeps its last value); each
// argument is read under its camelCase key, and the first failure is the
// call's rejection:
//   missing: "invalid args `k` for command `c`: command c missing required key k"
//   wrong:   "invalid args `k` for command `c`: <reader message>"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

// The parsed payload's texts are wiped when the arguments are dropped, since
// passwords arrive among them.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::string_view payload, bool bytes_payload);
  ~CommandArgs();
  CommandArgs(CommandArgs&&) noexcept;

  std::string_view command() const { return command_; }
  // The whole argument object, for bodies that read their own arguments;
  // null for a bytes payload or one that is not JSON.
  const json::Value* payload() const { return payload_.get(); }

  // The argument's value tree; an absent key fails as missing (null is a
  // value, which the reader refuses for a required argument).
  Result<const json::Value*> required(std::string_view key) const;
  // Nothing for an absent key (null stays a value for the reader to judge).
  Result<const json::Value*> present(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // A password or code, in a wiping buffer.
  Result<SecretString> secret_text(std::string_view key) const;
  // Absent or null: empty.
  Result<SecretString> optional_secret_text(std::string_view key) const;

  // A vault element read with its element hook (types read only as list
  // members elsewhere, such as drafts).
  template <class T>
  Result<T> element(std::string_view key) const {
    auto value = required(key);
    if (!value) return Err{std::move(value).error()};
    T out{};
    if (auto read = json_read(**value, out); !read) return Err{invalid(key, read.error())};
    return out;
  }

  // A structured argument read with the type's command-argument reader.
  template <class T>
  Result<T> structured(std::string_view key) const {
    auto value = required(key);
    if (!value) return Err{std::move(value).error()};
    auto read = T::from_command_arg(**value);
    if (!read) return Err{invalid(key, read.error())};
    return read;
  }

  // "invalid args `key` for command `c`: detail".
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  std::string command_;
  bool bytes_payload_;
  std::unique_ptr<json::Value> payload_;
  std::string parse_error_;  // set when the payload is not one JSON value
};

// Where one argument goes, read as a text, a password or code, or a flag.
struct ArgumentSlot {
  std::string_view key;
  std::variant<std::string*, SecretString*, bool*> out;
};
inline ArgumentSlot text_arg(std::string_view key, std::string& out) { return {key, &out}; }
inline ArgumentSlot secret_arg(std::string_view key, SecretString& out) { return {key, &out}; }
inline ArgumentSlot flag_arg(std::string_view key, bool& out) { return {key, &out}; }

// Reads the arguments in the order given; the first failure is the call's
// rejection and leaves the later slots untouched.
Status read_arguments(const CommandArgs& args, std::initializer_list<ArgumentSlot> slots);

}  // namespace quillmar

// Reads a value from one JSON text through each of the four inputs the
// stored types support, so one table of cases covers them all.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/codec.h"

namespace quillmar::testing {

enum class Form { kText, kBytes, kOwned, kBorrowed };
inline constexpr Form kForms[] = {Form::kText, Form::kBytes, Form::kOwned, Form::kBorrowed};

inline const char* form_name(Form f) {
  switch (f) {
    case Form::kText:
      return "text";
    case Form::kBytes:
      return "bytes";
    case Form::kOwned:
      return "owned tree";
    case Form::kBorrowed:
      return "borrowed tree";
  }
  return "";
}
inline bool positioned(Form f) { return f == Form::kText || f == Form::kBytes; }

template <class T>
concept NamedReaders = requires(json::Reader& r) {
  { T::from_json_text(r) } -> std::same_as<Result<T>>;
};
template <class T>
concept NamedArgReader = requires(const json::Value& v) {
  { T::from_command_arg(v) } -> std::same_as<Result<T>>;
};

// Whole-input read of one T; named operations when the type has them.
template <class T>
Result<T> read_as(Form form, std::string_view text) {
  if (positioned(form)) {
    if constexpr (NamedReaders<T>) {
      return form == Form::kText ? json::read_whole_text<T>(text) : json::read_whole_bytes<T>(text);
    } else {
      json::Reader reader(text);
      T value{};
      if (auto s = json::Codec<T>::read(reader, value); !s) return Err{std::move(s).error()};
      if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
      return value;
    }
  }
  auto tree = json::parse(text);
  if (!tree) return Err{"tree parse: " + tree.error()};
  if (form == Form::kOwned) {
    if constexpr (NamedReaders<T>) {
      return T::from_json_value(std::move(*tree));
    } else {
      T value{};
      if (auto s = json::Codec<T>::read(*tree, value); !s) return Err{std::move(s).error()};
      return value;
    }
  }
  const json::Value& borrowed = *tree;
  const json::Value before = borrowed;
  Result<T> result = [&]() -> Result<T> {
    if constexpr (NamedArgReader<T>) {
      return T::from_command_arg(borrowed);
    } else {
      T value{};
      if (auto s = json::Codec<T>::read(borrowed, value); !s) return Err{std::move(s).error()};
      return value;
    }
  }();
  EXPECT_EQ(borrowed, before) << "a borrowed tree must be left as it was";
  return result;
}

// The message without " at line L column C", checking the position is there
// exactly for the text and byte inputs.
inline std::string message_of(Form form, const std::string& error) {
  auto at = error.rfind(" at line ");
  if (positioned(form)) {
    EXPECT_NE(at, std::string::npos) << error;
    return at == std::string::npos ? error : error.substr(0, at);
  }
  EXPECT_EQ(at, std::string::npos) << error;
  return error;
}

}  // namespace quillmar::testing

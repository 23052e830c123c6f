/*
 * Generates a password by drawing each class's minimum, filling up from the combined pool and
 * shuffling, then discards any candidate that breaks a neighbour rule and starts afresh.
 * generate_password builds the class table once and hands it to validate, whose limits the later
 * subtraction and draws depend on. All attempts reuse one SecretBytes buffer, and only an accepted
 * candidate is copied out as the value to be rated.
 */
#include "password_generator/password_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/json/codec.h"

namespace quillmar::json {

// The array form of the JSON is read by position, so swapping two bool entries here would still
// compile but would misread such input.
template <>
struct Describe<PasswordGeneratorConfig> {
  using T = PasswordGeneratorConfig;
  static constexpr std::string_view name = "struct PasswordGeneratorConfig";
  static constexpr auto fields = std::make_tuple(
      required("length", &T::length), required("uppercase", &T::uppercase),
      required("lowercase", &T::lowercase), required("digits", &T::digits),
      required("symbols", &T::symbols), required("excludeAmbiguous", &T::exclude_ambiguous),
      required("useCustomSymbols", &T::use_custom_symbols),
      required("customSymbols", &T::custom_symbols), required("minUppercase", &T::min_uppercase),
      required("minLowercase", &T::min_lowercase), required("minDigits", &T::min_digits),
      required("minSymbols", &T::min_symbols), required("preventRepeated", &T::prevent_repeated),
      required("preventSequential", &T::prevent_sequential));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE_STORED_TYPE(PasswordGeneratorConfig)

void GeneratedPassword::write_json(std::string& out) const {
  // Room for the worst escaping up front, so no partial copy of the value is
  // left behind in a released block.
  out.reserve(out.size() + value.size() * 6 + 64);
  out += "{\"value\":";
  json::write_string(out, value.view());
  out += ",\"entropyBits\":";
  json::write_float(out, entropy_bits);
  out += ",\"strength\":";
  json::write_string(out, strength);
  out.push_back('}');
}

// Because the rating uses the unrounded figure, 39.96 bits is shown as 40.0 and still rated
// "weak".
GeneratedPassword rate_generated(SecretString value, double entropy_bits) {
  GeneratedPassword result;
  result.value = std::move(value);
  result.entropy_bits = std::round(entropy_bits * 10) / 10;
  result.strength = entropy_bits < 40   ? "weak"
                    : entropy_bits < 60 ? "fair"
                    : entropy_bits < 80 ? "strong"
                                        : "very_strong";
  return result;
}

namespace {

// chars may view the configuration's own custom_symbols, so a table must not outlive the
// configuration it was built from.
struct CharClass {
  bool enabled;
  std::uint64_t minimum;
  std::string_view label;
  std::string_view chars;
};

std::array<CharClass, 4> char_classes(const PasswordGeneratorConfig& c) {
  // Custom symbols replace the default set entirely; they are not added to it.
  const std::string_view symbols =
      c.use_custom_symbols ? std::string_view(c.custom_symbols) : default_symbol_chars;
  return {{
      {c.uppercase, c.min_uppercase, "大写字母", uppercase_chars},
      {c.lowercase, c.min_lowercase, "小写字母", lowercase_chars},
      {c.digits, c.min_digits, "数字", digit_chars},
      {c.symbols, c.min_symbols, "特殊符号", symbols},
  }};
}

Status validate(const PasswordGeneratorConfig& config, const std::array<CharClass, 4>& classes) {
  if (config.length < 8 || config.length > password_max_length) {
    return fail(fmt::format("密码长度必须在 8 至 {} 之间", password_max_length));
  }
  if (!config.uppercase && !config.lowercase && !config.digits && !config.symbols) {
    return fail("请至少启用一种字符类型");
  }
  // The custom text is checked even when it is switched off, so an overlong unused value is still
  // refused.
  if (auto s = validate_custom_symbols(config.custom_symbols, 64, "自定义符号"); !s) return s;
  if (config.use_custom_symbols && config.symbols && config.custom_symbols.empty()) {
    return fail("启用自定义符号时，符号内容不能为空");
  }
  std::uint64_t minimums = 0;
  for (const auto& c : classes) {
    if (!c.enabled && c.minimum != 0) {
      return fail(fmt::format("{}未启用，最少数量必须为 0", c.label));
    }
    // Capping each minimum before adding it keeps the sum at 1024 or less, so huge inputs cannot
    // wrap around and slip past the length check.
    if (c.minimum > password_max_length) {
      return fail(fmt::format("{}最少数量超过合理上限", c.label));
    }
    minimums += c.minimum;
  }
  // This keeps the later length - buffer.size() from going below zero.
  if (minimums > config.length) return fail("密码长度不能小于各类字符最少数量之和");
  for (const auto& c : classes) {
    // A set can be empty only after filtering: custom symbols "|`" vanish when ambiguous
    // characters are excluded, and so does text with no printable ASCII.
    if (c.enabled && filter_charset(c.chars, config.exclude_ambiguous).empty()) {
      return fail("排除混淆字符后，可用字符为空");
    }
  }
  return {};
}

bool has_equal_neighbours(const SecretBytes& text) {
  return std::adjacent_find(text.begin(), text.end()) != text.end();
}

// Three neighbours that step by +1 or by -1 in byte value, in any class.
bool has_run_of_three(const SecretBytes& text) {
  for (std::size_t i = 2; i < text.size(); ++i) {
    // "abc" and "321" are runs, "acb" is not. Byte values also link classes: "@AB" is 64, 65, 66
    // and counts.
    const int a = text[i - 2], b = text[i - 1], c = text[i];
    if ((b == a + 1 && c == b + 1) || (b == a - 1 && c == b - 1)) return true;
  }
  return false;
}

// Fisher-Yates from the end. Without it the minimums would sit at the front in class order. The
// index may equal i - 1, leaving the byte in place, which a uniform order needs.
Status shuffle(SecretBytes& buffer, const RandomSource& random) {
  for (std::size_t i = buffer.size(); i >= 2; --i) {
    auto j = secure_random_index(i, random);
    if (!j) return Err{std::move(j).error()};
    std::swap(buffer[i - 1], buffer[*j]);
  }
  return {};
}

}  // namespace

Result<GeneratedPassword> generate_password(const PasswordGeneratorConfig& config,
                                            const RandomSource& random) {
  const auto classes = char_classes(config);
  if (auto s = validate(config, classes); !s) return Err{std::move(s).error()};

  std::array<std::string, 4> sets;
  std::string pool;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    sets[k] = filter_charset(classes[k].chars, config.exclude_ambiguous);
    // A disabled class stays out of the pool, and validation has forced its minimum to 0, so its
    // set is never drawn from.
    if (classes[k].enabled) pool += sets[k];
  }
  // Already printable and unambiguous; this only sorts and drops the duplicates.
  pool = filter_charset(pool, false);

  const auto length = static_cast<std::size_t>(config.length);
  SecretBytes buffer;
  buffer.reserve(length);
  // A rejected candidate is redrawn whole; repairing only the offending characters would favour
  // some passwords over others.
  for (int attempt = 0; attempt < password_max_attempts; ++attempt) {
    buffer.clear();
    for (std::size_t k = 0; k < classes.size(); ++k) {
      const auto count = static_cast<std::size_t>(classes[k].minimum);
      if (auto s = push_random_chars(buffer, sets[k], count, random); !s) {
        return Err{std::move(s).error()};
      }
    }
    // With length 16 and minimums 2, 2, 2 and 1, this draws the remaining 9 from all enabled
    // classes.
    if (auto s = push_random_chars(buffer, pool, length - buffer.size(), random); !s) {
      return Err{std::move(s).error()};
    }
    if (auto s = shuffle(buffer, random); !s) return Err{std::move(s).error()};
    if (config.prevent_repeated && has_equal_neighbours(buffer)) continue;
    if (config.prevent_sequential && has_run_of_three(buffer)) continue;

    SecretString value(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
    // Every position counts as a free pick from the pool; minimums and rejected candidates are not
    // deducted. Lowercase plus digits at length 12 gives log2(36) * 12 = 62.0 bits, "strong".
    return rate_generated(std::move(value), std::log2(static_cast<double>(pool.size())) *
                                                static_cast<double>(length));
  }
  // Reached only when every attempt broke a neighbour rule; a failed draw returns its own error
  // earlier.
  return fail("当前限制组合过严，无法生成密码，请增加长度或关闭连续限制");
}

}  // namespace quillmar

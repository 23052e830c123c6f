// Passphrases of words from the built-in English list, optionally capitalised
// and given a random digit and symbol, rated like passwords. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/result.h"
#include "password_generator/password_generator.h"
#include "password_generator/random_selection.h"

namespace quillmar {

// Read from JSON with camelCase keys (or an array in this order); every key is required.
struct PassphraseGeneratorConfig {
  std::uint64_t word_count = 0;
  std::string separator;
  bool capitalize_words = false;
  bool lowercase_words = false;
  bool add_number = false;
  bool add_symbol = false;
  std::string affix_position;  // "prefix", "suffix" or "random"
  std::string language;        // only "en"

  QUILLMAR_JSON_STORED_TYPE(PassphraseGeneratorConfig);
  bool operator==(const PassphraseGeneratorConfig&) const = default;
};
QUILLMAR_JSON_DECLARE(PassphraseGeneratorConfig);

inline constexpr std::uint64_t passphrase_max_words = 12;

// The words of a list text: each line trimmed, kept when it is then non-empty
// ASCII letters; the views point into `text`.
Result<std::vector<std::string_view>> passphrase_words_from_text(std::string_view text);

// The built-in list of `language` (exactly "en"), in the order the draws index.
Result<std::vector<std::string_view>> passphrase_words(std::string_view language);

Result<GeneratedPassword> generate_passphrase(const PassphraseGeneratorConfig& config,
                                              const RandomSource& random = os_random_source());

}  // namespace quillmar

// Random passwords from the enabled character classes, with per-class minimums
// and optional rules against repeated neighbours and runs, and the entropy
// rating that passphrases share. Stateless; serves the page and the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/stored.h"
#include "common/result.h"
#include "common/secret.h"
#include "password_generator/random_selection.h"

namespace quillmar {

// Read from JSON with camelCase keys (or an array in this order); every key is required.
struct PasswordGeneratorConfig {
  std::uint64_t length = 0;
  bool uppercase = false;
  bool lowercase = false;
  bool digits = false;
  bool symbols = false;
  bool exclude_ambiguous = false;
  bool use_custom_symbols = false;
  std::string custom_symbols;
  std::uint64_t min_uppercase = 0;
  std::uint64_t min_lowercase = 0;
  std::uint64_t min_digits = 0;
  std::uint64_t min_symbols = 0;
  bool prevent_repeated = false;
  bool prevent_sequential = false;

  QUILLMAR_JSON_STORED_TYPE(PasswordGeneratorConfig);
  bool operator==(const PasswordGeneratorConfig&) const = default;
};
QUILLMAR_JSON_DECLARE(PasswordGeneratorConfig);

inline constexpr std::uint64_t password_max_length = 256;
inline constexpr int password_max_attempts = 512;

// The answer of both generators.
struct GeneratedPassword {
  SecretString value;
  double entropy_bits = 0;  // rounded half away from zero to one decimal
  std::string strength;     // "weak", "fair", "strong" or "very_strong"

  // {"value":...,"entropyBits":...,"strength":...}
  void write_json(std::string& out) const;
};

// Rounds `entropy_bits` for the answer and rates it unrounded.
GeneratedPassword rate_generated(SecretString value, double entropy_bits);

// Validates, then generates; the first failing check's message is the error.
Result<GeneratedPassword> generate_password(const PasswordGeneratorConfig& config,
                                            const RandomSource& random = os_random_source());

}  // namespace quillmar

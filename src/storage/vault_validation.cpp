// Header rules of the vault file and its associated-data documents.
#include "common/json/writer.h"
#include "common/text.h"
#include "storage/code_points.h"
#include "storage/vault_file.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

// Counts code points and spots C0/C1 controls and DEL in one pass.
struct NameScan {
  std::size_t characters = 0;
  bool has_control = false;
};

// The limit on a name is in code points, not bytes: 80 Chinese characters take 240 bytes of UTF-8
// and still count as 80.
NameScan scan_name(std::string_view text) {
  NameScan scan;
  for_each_code_point(text, [&](std::int32_t c, std::string_view) {
    ++scan.characters;
    scan.has_control |= is_control_code_point(c);
  });
  return scan;
}

// Exactly 64 hex digits, the text of 32 bytes; both letter cases pass.
bool is_hex_tag(std::string_view tag) {
  if (tag.size() != 64) return false;
  for (const char c : tag) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// One compact JSON object, members in the order they are added.
class CompactObject {
 public:
  CompactObject& text(std::string_view key, std::string_view value) {
    this->key(key);
    json::write_string(out_, value);
    return *this;
  }
  CompactObject& number(std::string_view key, std::uint64_t value) {
    this->key(key);
    json::write_uint(out_, value);
    return *this;
  }
  CompactObject& kdf_params(const KdfParams& params) {
    key("kdf_params");
    params.write_json(out_);
    return *this;
  }
  // An absent value is written as null rather than left out, so the document has the same members
  // either way and absent never reads like zero.
  CompactObject& optional_number(std::string_view key, const std::optional<std::uint32_t>& value) {
    if (value) return number(key, *value);
    this->key(key);
    out_ += "null";
    return *this;
  }
  // The writer passes bytes through, so one check covers every text.
  Result<std::string> finish() {
    // The closing brace and the move end the object's use: nothing may be added after this call.
    out_ += '}';
    if (!is_valid_utf8(out_)) return fail("a text field of the associated data is not valid UTF-8");
    return std::move(out_);
  }

 private:
  void key(std::string_view key) {
    // The text starts as a lone opening brace, so a length of one means no member has been written
    // and no comma is due.
    out_ += out_.size() == 1 ? "" : ",";
    json::write_string(out_, key);
    out_ += ':';
  }
  std::string out_ = "{";
};

// Turns the plain error of finish() into a vault error of kind Json, keeping its message.
VaultResult<std::string> as_vault_json(Result<std::string> document) {
  if (!document) return vault_error(E::Json, std::move(document).error());
  return std::move(*document);
}

}  // namespace

// Checks run from the format name down to the algorithms, so the first mismatch decides which
// error the caller gets.
VaultStatus VaultFile::validate() const {
  if (format != kVaultFormat) return vault_error(E::InvalidFormat);
  // Either field saying 2 picks the version 2 rules, which then demand both. A file with version 1
  // and format_version 2 is thus refused as InvalidFormat instead of passing as version 1.
  if (version == 2 || format_version == 2) return validate_v2();
  if (version != 1) return vault_error(E::UnsupportedVersion);
  if (kdf != kVaultKdf) return vault_error(E::UnsupportedKdf);
  if (cipher != kVaultCipher) return vault_error(E::UnsupportedCipher);
  return {};
}

VaultStatus VaultFile::validate_v2() const {
  // Generation zero counts as unset. The key mode must be present here because the share rule
  // below dereferences it.
  if (version != 2 || format_version != 2 || is_blank(vault_id) || generation == 0 || !key_mode) {
    return vault_error(E::InvalidFormat);
  }
  const NameScan name = scan_name(display_name);
  if (name.characters > 80 || name.has_control) return vault_error(E::InvalidFormat);
  // The display name and its tag come together or not at all; a name without a tag is refused, and
  // so is a tag without a name.
  if (display_name.empty() != display_name_tag.empty()) return vault_error(E::InvalidFormat);
  if (!display_name_tag.empty() && !is_hex_tag(display_name_tag)) {
    return vault_error(E::InvalidFormat);
  }
  if (kdf != kVaultKdf) return vault_error(E::UnsupportedKdf);
  if (cipher != kVaultCipher || wrapping_algorithm != kVaultCipher ||
      data_cipher_algorithm != kVaultCipher) {
    return vault_error(E::UnsupportedCipher);
  }
  // These are exact matches, not minimums: a file with a higher number is refused rather than read
  // under the wrong parameters.
  if (kdf_algorithm_version != 19 || kdf_output_length != 32 || wrapping_context_version != 1 ||
      data_key_derivation_version != 1) {
    return vault_error(E::InvalidFormat);
  }
  // A remote-assisted vault needs a share version other than zero. In any other mode the field
  // must be absent, so even a zero there is refused.
  const bool share_ok = *key_mode == VaultKeyMode::RemoteAssisted
                            ? server_share_version.has_value() && *server_share_version != 0
                            : !server_share_version.has_value();
  if (!share_ok) return vault_error(E::InvalidFormat);
  return {};
}

// The member order and names are part of the authenticated bytes. Moving, renaming or adding one
// changes the document, and files sealed with the earlier bytes no longer open.
Result<std::string> v1_header_aad_json(const VaultFile& file) {
  return CompactObject()
      .text("format", file.format)
      .number("version", file.version)
      .text("kdf", file.kdf)
      .kdf_params(file.kdf_params)
      .text("cipher", file.cipher)
      .text("salt", file.salt)
      .text("nonce", file.nonce)
      .text("created_at", file.created_at)
      .text("updated_at", file.updated_at)
      .finish();
}

namespace {

// The members both version-2 documents start with.
CompactObject v2_aad_head(const VaultFile& f) {
  // Dereferences key_mode unchecked, so both callers test it first.
  CompactObject head;
  head.text("format", f.format)
      .number("format_version", f.format_version)
      .text("vault_id", f.vault_id)
      .text("key_mode", key_mode_text(*f.key_mode));
  return head;
}

}  // namespace

// Binds the sealed data to its vault id, key mode, generation and nonce. The KDF settings and salt
// are absent, so this document stays the same when only the key's wrapping changes.
VaultResult<std::string> VaultFile::data_aad_json() const {
  if (!key_mode) return vault_error(E::InvalidFormat);
  return as_vault_json(v2_aad_head(*this)
                           .number("generation", generation)
                           .number("data_schema_version", data_schema_version)
                           .text("data_cipher_algorithm", data_cipher_algorithm)
                           .text("data_nonce", data_nonce)
                           .number("data_key_derivation_version", data_key_derivation_version)
                           .finish());
}

// Covers what the wrapped key depends on. Generation is not among it, so a save that only raises
// the generation leaves this document as it was.
VaultResult<std::string> VaultFile::wrapping_aad_json() const {
  if (!key_mode) return vault_error(E::InvalidFormat);
  return as_vault_json(v2_aad_head(*this)
                           .text("kdf", kdf)
                           .number("kdf_algorithm_version", kdf_algorithm_version)
                           .kdf_params(kdf_params)
                           .number("kdf_output_length", kdf_output_length)
                           .text("salt", salt)
                           .text("wrapping_algorithm", wrapping_algorithm)
                           .text("wrapping_nonce", wrapping_nonce)
                           .number("wrapping_context_version", wrapping_context_version)
                           .optional_number("server_share_version", server_share_version)
                           .finish());
}

}  // namespace quillmar

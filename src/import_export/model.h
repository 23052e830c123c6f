// The import model every import step shares: the source formats, the issues
// readers report, the normalised record, a parsed source and the pending
// session the preview leaves for the dry run and the import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace quillmar {

// The formats a user can import, in their declared order.
struct ImportSourceFormat {
  enum class Variant : std::uint8_t {
    chrome_csv,
    edge_csv,
    firefox_csv,
    safari_csv,
    bitwarden_json,
    bitwarden_csv,
    one_password_csv,
    lastpass_csv,
    keepass_csv,
    keepass_xml,
    generic_csv,
  };
  using enum Variant;
  static constexpr std::size_t kCount = 11;

  constexpr ImportSourceFormat(Variant v = chrome_csv) noexcept : variant(v) {}
  constexpr operator Variant() const noexcept { return variant; }

  Variant variant;

  // The name the page sends and the preview answers, e.g. "chrome_csv".
  std::string_view wire_name() const;
  // The label shown to the user, e.g. "Chrome CSV".
  std::string_view display_name() const;

  // The format an exact wire name stands for, or the unknown-variant error
  // listing the eleven names in order.
  static Result<ImportSourceFormat> match_json_variant(std::string_view name);
  // A command argument: a name, or an object whose single member is a name
  // holding null.
  static Result<ImportSourceFormat> from_command_arg(const json::Value& value);
};

// One problem found while reading a source. Row 0 concerns no single record.
struct ImportIssue {
  std::string code;
  std::string message;
  std::size_t row = 0;
  bool blocking = false;
};

// Appends {"row","code","message","blocking"}.
void write_import_issue(std::string& out, const ImportIssue& issue);

// Field name to text, ordered by the names' bytes.
using ImportFieldMap = std::map<std::string, std::string>;

// Zeroes every value of `map` in place (the keys are field names, not secrets).
void wipe_values(ImportFieldMap& map) noexcept;

// One importable item in the shape common to every source. username,
// password, notes, totp and the values of the maps are the user's secrets:
// they are zeroed whenever a record is destroyed.
struct NormalizedImportRecord {
  std::string source_label;
  std::string source_id;
  std::string source_type;
  std::string title;
  std::string username;
  std::string password;
  std::string url;
  std::string notes;
  std::string folder;
  std::vector<std::string> tags;
  std::string totp;
  std::string created_at;
  std::string updated_at;
  ImportFieldMap remaining_fields;
  ImportFieldMap raw_fields;
  bool favorite = false;
  // Only this vault's own export fills these: the record's template and
  // category by name, and its fields under their own keys (secret values).
  // A reader that places a source's values itself (a card's number, an
  // identity's name) fills vault_fields the same way.
  std::string template_name;
  std::string category_name;
  ImportFieldMap vault_fields;
  // Names in remaining_fields or vault_fields whose values the source marks
  // secret (a hidden or protected field): they land in sensitive fields.
  std::vector<std::string> secret_fields;

  NormalizedImportRecord() = default;
  NormalizedImportRecord(const NormalizedImportRecord&) = default;
  NormalizedImportRecord(NormalizedImportRecord&&) noexcept = default;
  NormalizedImportRecord& operator=(const NormalizedImportRecord&) = default;
  NormalizedImportRecord& operator=(NormalizedImportRecord&&) noexcept = default;
  ~NormalizedImportRecord() { wipe_secrets(); }

  // Zeroes and empties the secret texts; the keys of the maps stay.
  void wipe_secrets() noexcept;
};

// Where a reader puts a source field by itself, for the preview: the label
// of the record field it becomes, and whether any value of it is secret.
struct PlacedImportField {
  std::string label;
  bool secret = false;
};

// What the import parser makes of one source text.
struct ParsedImportSource {
  std::vector<NormalizedImportRecord> records;
  std::vector<ImportIssue> issues;
  std::vector<std::string> source_fields;
  std::vector<std::string> unknown_fields;
  // Source fields the reader places itself (no mapping reads them).
  std::map<std::string, PlacedImportField> placed_fields;
};

// The pending import of one preview, kept in VaultState::import_session
// until a later preview, a clear, a lock or the import ends it. Its records
// wipe their secrets when it is dropped.
struct ImportSession {
  std::string session_id;
  std::string file_hash;  // BLAKE3 of the file's bytes, 64 lowercase hex digits
  std::vector<NormalizedImportRecord> records;
  std::vector<ImportIssue> issues;
  ImportSourceFormat source;
};

// Sorted, distinct 0-based positions of the records some blocking issue
// with a row above 0 names (row n names position n - 1).
std::vector<std::size_t> invalid_record_positions(const std::vector<ImportIssue>& issues,
                                                  std::size_t record_count);

}  // namespace quillmar

#include "import_export/adapters.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/value.h"
#include "common/secret.h"
#include "common/text.h"
#include "import_export/csv_support.h"

namespace quillmar {
namespace {

using Aliases = std::initializer_list<std::string_view>;

constexpr std::array<std::string_view, 5> kChromeColumns = {"name", "url", "username", "password",
                                                            "note"};
constexpr std::array<std::string_view, 6> kSafariColumns = {"title",    "url",   "username",
                                                            "password", "notes", "otpauth"};
constexpr std::array<std::string_view, 8> kFirefoxColumns = {
    "url",  "username",    "password",           "httprealm", "formactionorigin",
    "guid", "timecreated", "timepasswordchanged"};
constexpr std::array<std::string_view, 7> kLastPassColumns = {
    "url", "username", "password", "extra", "name", "grouping", "fav"};
constexpr std::array<std::string_view, 7> kKeePassColumns = {
    "group", "title", "username", "password", "url", "notes", "totp"};
constexpr std::array<std::string_view, 9> kOnePasswordColumns = {
    "title", "url", "username", "password", "otpauth", "favorite", "archived", "tags", "notes"};
constexpr std::array<std::string_view, 11> kBitwardenColumns = {
    "folder",   "favorite",  "type",           "name",           "notes",     "fields",
    "reprompt", "login_uri", "login_username", "login_password", "login_totp"};
constexpr std::array<std::string_view, 11> kGenericColumns = {"formula_escape_version",
                                                              "title",
                                                              "url",
                                                              "username",
                                                              "password",
                                                              "notes",
                                                              "tags",
                                                              "category",
                                                              "template",
                                                              "project",
                                                              "custom_fields_json"};

// The provenance keys every import writes anew.
constexpr std::array<std::string_view, 3> kProvenanceKeys = {"import_source", "import_source_id",
                                                             "import_file_hash"};

std::vector<std::string> split_tags(std::string_view cell) {
  std::vector<std::string> tags;
  while (true) {
    const std::size_t cut = cell.find_first_of(";,");
    std::string_view piece = trim_white_space(cell.substr(0, cut));
    if (!piece.empty()) tags.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    cell.remove_prefix(cut + 1);
  }
  return tags;
}

bool is_true_cell(std::string_view cell) {
  const std::string lowered = ascii_lowercase(cell);
  return lowered == "true" || lowered == "yes" || lowered == "1";
}

// Which formula escaping the export applied: the characters after a leading
// apostrophe that mark it as added.
std::string_view escaped_leads(std::string_view version) {
  if (version == "apostrophe_v1") return "+-=@";
  if (version == "apostrophe_v2") return "+-=@\t\r'";
  return {};
}

void unescape_cells(ImportFieldMap& row, std::string_view leads) {
  for (auto& [name, cell] : row) {
    if (cell.size() >= 2 && cell[0] == '\'' && leads.find(cell[1]) != std::string_view::npos) {
      cell.erase(0, 1);
    }
  }
}

// The fields of the export's JSON cell, under their own keys, when it is one
// object of texts; the cell is the record's whole field map, secrets included.
void read_vault_fields(const std::string& cell, ImportFieldMap& out) {
  auto parsed = json::parse(cell);
  if (!parsed) return;
  json::Value tree = std::move(*parsed);
  const bool usable = tree.is_object() && std::all_of(tree.begin(), tree.end(),
                                                      [](const auto& v) { return v.is_string(); });
  if (usable) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      const std::string& name = it.key();
      const auto& value = it.value().get_ref<const std::string&>();
      if (value.empty() || std::find(kProvenanceKeys.begin(), kProvenanceKeys.end(), name) !=
                               kProvenanceKeys.end()) {
        continue;
      }
      out.insert_or_assign(name, value);
    }
  }
  wipe(tree);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string bitwarden_type(const json::Value& item) {
  const json::Value* type = member(item, "type");
  if (type && type->is_number_unsigned()) {
    switch (type->get<std::uint64_t>()) {
      case 2:
        return "secure_note";
      case 3:
        return "bank_card";
      case 4:
        return "identity";
      default:
        break;
    }
  }
  return "login";
}

Result<NormalizedImportRecord> bitwarden_record(const json::Value& item) {
  NormalizedImportRecord record;
  record.source_label = "Bitwarden JSON";
  record.source_id = string_member(item, "id");
  record.source_type = bitwarden_type(item);
  record.title = string_member(item, "name");
  if (const json::Value* login = member(item, "login"); login && login->is_object()) {
    record.username = string_member(*login, "username");
    record.password = string_member(*login, "password");
    record.totp = string_member(*login, "totp");
    if (const json::Value* uris = member(*login, "uris");
        uris && uris->is_array() && !uris->empty()) {
      record.url = string_member(uris->front(), "uri");
    }
  }
  record.notes = string_member(item, "notes");
  record.folder = string_member(item, "folderId");
  const json::Value* favorite = member(item, "favorite");
  record.favorite = favorite && favorite->is_boolean() && favorite->get<bool>();
  if (const json::Value* fields = member(item, "fields"); fields && fields->is_array()) {
    for (const auto& field : *fields) {
      const json::Value* name = member(field, "name");
      std::string value = string_member(field, "value");
      if (value.size() > kImportMaxFieldBytes) {
        wipe(value);
        return fail("import_field_too_large");
      }
      auto& slot = record.remaining_fields[name && name->is_string() ? name->get<std::string>()
                                                                     : std::string("custom")];
      wipe(slot);
      slot = std::move(value);
    }
  }
  return record;
}

}  // namespace

std::span<const std::string_view> import_column_table(ImportSourceFormat source) {
  switch (source) {
    case ImportSourceFormat::chrome_csv:
    case ImportSourceFormat::edge_csv:
      return kChromeColumns;
    case ImportSourceFormat::firefox_csv:
      return kFirefoxColumns;
    case ImportSourceFormat::safari_csv:
      return kSafariColumns;
    case ImportSourceFormat::bitwarden_csv:
      return kBitwardenColumns;
    case ImportSourceFormat::one_password_csv:
      return kOnePasswordColumns;
    case ImportSourceFormat::lastpass_csv:
      return kLastPassColumns;
    case ImportSourceFormat::keepass_csv:
      return kKeePassColumns;
    case ImportSourceFormat::generic_csv:
      return kGenericColumns;
    case ImportSourceFormat::bitwarden_json:
    case ImportSourceFormat::keepass_xml:
      break;
  }
  return {};
}

NormalizedImportRecord map_csv_row(const ImportFieldMap& row,
                                   std::span<const std::string_view> column_table) {
  NormalizedImportRecord record;
  record.source_id = field_by_alias(row, Aliases{"id", "guid", "uuid"});
  record.source_type = field_by_alias(row, Aliases{"type", "kind"});
  record.title = field_by_alias(row, Aliases{"name", "title"});
  record.username = field_by_alias(row, Aliases{"username", "login_username", "user", "email"});
  record.password = field_by_alias(row, Aliases{"password", "login_password", "pass"});
  record.url = field_by_alias(row, Aliases{"url", "uri", "login_uri", "hostname"});
  record.notes = field_by_alias(row, Aliases{"notes", "note", "extra"});
  record.folder = field_by_alias(row, Aliases{"folder", "group", "grouping"});
  record.tags = split_tags(field_by_alias(row, Aliases{"tags"}));
  record.favorite = is_true_cell(field_by_alias(row, Aliases{"favorite", "fav"}));
  record.totp = field_by_alias(row, Aliases{"totp", "login_totp", "otpauth", "otp"});
  record.created_at = field_by_alias(row, Aliases{"created", "created_at", "timecreated"});
  record.updated_at = field_by_alias(row, Aliases{"updated", "updated_at", "timepasswordchanged"});
  record.remaining_fields = remaining_fields(row, column_table);
  record.raw_fields = row;
  return record;
}

NormalizedImportRecord map_bitwarden_csv_row(const ImportFieldMap& row) {
  NormalizedImportRecord record = map_csv_row(row, kBitwardenColumns);
  std::string fields = field_by_alias(row, Aliases{"fields"});
  if (!fields.empty()) {
    auto& slot = record.remaining_fields["bitwarden_fields"];
    wipe(slot);
    slot = std::move(fields);
  }
  return record;
}

NormalizedImportRecord map_generic_csv_row(const ImportFieldMap& row) {
  ImportFieldMap copy = row;
  const std::string_view leads =
      escaped_leads(field_by_alias(copy, Aliases{"formula_escape_version"}));
  if (!leads.empty()) unescape_cells(copy, leads);
  // The custom-fields cell holds the record's fields, secrets included: it is
  // read as those fields and never kept whole, not even for a mapping.
  std::string fields_cell;
  if (auto cell = copy.find("custom_fields_json"); cell != copy.end()) {
    fields_cell = std::move(cell->second);
    copy.erase(cell);
  }
  NormalizedImportRecord record = map_csv_row(copy, kGenericColumns);
  read_vault_fields(fields_cell, record.vault_fields);
  wipe(fields_cell);
  // The export names its template and category; a file without its version
  // column is another program's CSV, whose columns of those names mean
  // something else.
  if (copy.contains("formula_escape_version")) {
    record.template_name = field_by_alias(copy, Aliases{"template"});
    record.category_name = field_by_alias(copy, Aliases{"category"});
  }
  for (auto& [name, value] : copy) wipe(value);
  return record;
}

Result<ParsedImportSource> read_bitwarden_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("import_json_invalid");
  json::Value tree = std::move(*parsed);
  Result<ParsedImportSource> out = [&]() -> Result<ParsedImportSource> {
    const json::Value* items = member(tree, "items");
    if (!items || !items->is_array()) return fail("import_bitwarden_items_missing");
    if (items->size() > kImportMaxRecords) return fail("import_record_limit");
    ParsedImportSource source;
    source.records.reserve(items->size());
    for (const auto& item : *items) {
      auto record = bitwarden_record(item);
      if (!record) return Err{std::move(record).error()};
      source.records.push_back(std::move(*record));
    }
    source.source_fields = {"items"};
    source.unknown_fields = {"custom_fields"};
    return source;
  }();
  wipe(tree);
  return out;
}

}  // namespace quillmar

#include "import_export/adapters.h"

#include <fmt/format.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/value.h"
#include "common/secret.h"
#include "common/text.h"
#include "import_export/csv_support.h"
#include "import_export/lookups.h"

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

constexpr std::array<std::string_view, 3> kIdAliases = {"id", "guid", "uuid"};
constexpr std::array<std::string_view, 2> kTypeAliases = {"type", "kind"};
constexpr std::array<std::string_view, 2> kFavoriteAliases = {"favorite", "fav"};
constexpr std::array<std::string_view, 3> kCreatedAliases = {"created", "created_at",
                                                             "timecreated"};
constexpr std::array<std::string_view, 3> kUpdatedAliases = {"updated", "updated_at",
                                                             "timepasswordchanged"};
constexpr std::array<ImportPropertyColumn, 5> kPropertyColumns = {{
    {"来源 ID", kIdAliases},
    {"条目类型（决定模板）", kTypeAliases},
    {"收藏标记", kFavoriteAliases},
    {"创建时间", kCreatedAliases},
    {"修改时间", kUpdatedAliases},
}};

// Where the Bitwarden CSV's custom-fields cell goes, whole.
constexpr std::string_view kBitwardenFieldsKey = "bitwarden_fields";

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

// A secure note's text is the note itself: the note template's content, as
// secret as a new note starts, never its remark. `raw_source`, where not
// empty, is the source field of the text, which no mapping then copies back.
void note_text_as_content(NormalizedImportRecord& record, std::string_view raw_source) {
  if (record.notes.empty()) return;
  auto& content = record.vault_fields["content"];
  wipe(content);
  content = record.notes;
  wipe(record.notes);
  record.vault_fields.insert_or_assign("sensitive_content", "true");
  if (raw_source.empty()) return;
  if (auto raw = record.raw_fields.find(std::string(raw_source)); raw != record.raw_fields.end()) {
    wipe(raw->second);
    record.raw_fields.erase(raw);
  }
}

// Whether every letter of the text is written in an East Asian script
// (Han, kana, Hangul), and it holds at least one.
bool is_east_asian(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  bool any = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = c < 0 ? USCRIPT_INVALID_CODE : uscript_getScript(c, &status);
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    if (script != USCRIPT_HAN && script != USCRIPT_HIRAGANA && script != USCRIPT_KATAKANA &&
        script != USCRIPT_HANGUL) {
      return false;
    }
    any = true;
  }
  return any;
}

// A person's name in the order its script writes it: family name first and
// unspaced in East Asian scripts ("李雷"), given names first otherwise
// ("Jane A Doe").
std::string person_name(std::string_view first, std::string_view middle, std::string_view last) {
  const bool east_asian = !last.empty() && is_east_asian(last) &&
                          (first.empty() || is_east_asian(first)) &&
                          (middle.empty() || is_east_asian(middle));
  const std::array<std::string_view, 3> parts =
      east_asian ? std::array<std::string_view, 3>{last, first, middle}
                 : std::array<std::string_view, 3>{first, middle, last};
  std::string name;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!name.empty() && !east_asian) name += ' ';
    name += part;
  }
  return name;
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

// The item's kind by its "type"; empty for a number no reader here knows.
std::string bitwarden_type(const json::Value& item) {
  const json::Value* type = member(item, "type");
  if (type && type->is_number_unsigned()) {
    switch (type->get<std::uint64_t>()) {
      case 1:
        return "login";
      case 2:
        return "secure_note";
      case 3:
        return "bank_card";
      case 4:
        return "identity";
      case 5:
        return "ssh_key";
      default:
        return {};
    }
  }
  return "login";
}

// One member of an item's object that lands in a field: the source's name
// (shown in the preview), the record key or custom-field name, whether it goes
// under its own key (a field of the fitting template) and whether it is secret.
struct PlacedMember {
  std::string_view member;
  std::string_view source_field;
  std::string_view key;
  std::string_view label;
  bool own_key;
  bool secret;
};

constexpr PlacedMember kCardMembers[] = {
    {"cardholderName", "card.cardholderName", "cardholder", "持卡人", true, false},
    {"number", "card.number", "card_number", "卡号", true, true},
    {"code", "card.code", "cvv", "CVV", true, true},
    {"brand", "card.brand", "卡组织", "卡组织（自定义字段）", false, false},
};

constexpr PlacedMember kIdentityMembers[] = {
    {"title", "identity.title", "称谓", "称谓（自定义字段）", false, false},
    {"company", "identity.company", "公司", "公司（自定义字段）", false, false},
    {"email", "identity.email", "邮箱", "邮箱（自定义字段）", false, false},
    {"phone", "identity.phone", "电话", "电话（自定义字段）", false, false},
    {"address1", "identity.address1", "地址 1", "地址 1（自定义字段）", false, false},
    {"address2", "identity.address2", "地址 2", "地址 2（自定义字段）", false, false},
    {"address3", "identity.address3", "地址 3", "地址 3（自定义字段）", false, false},
    {"city", "identity.city", "城市", "城市（自定义字段）", false, false},
    {"state", "identity.state", "州/省", "州/省（自定义字段）", false, false},
    {"postalCode", "identity.postalCode", "邮编", "邮编（自定义字段）", false, false},
    {"country", "identity.country", "国家", "国家（自定义字段）", false, false},
    {"ssn", "identity.ssn", "社会保障号", "社会保障号（敏感自定义字段）", false, true},
    {"passportNumber", "identity.passportNumber", "护照号码", "护照号码（敏感自定义字段）", false,
     true},
    {"licenseNumber", "identity.licenseNumber", "驾照号码", "驾照号码（敏感自定义字段）", false,
     true},
};

constexpr PlacedMember kSshKeyMembers[] = {
    {"privateKey", "sshKey.privateKey", "private_key", "私钥", true, true},
    {"publicKey", "sshKey.publicKey", "public_key", "公钥", true, false},
    {"keyFingerprint", "sshKey.keyFingerprint", "指纹", "指纹（自定义字段）", false, false},
};

// What one Bitwarden item fills, besides the record: the source fields it has
// (for the preview, in first-seen order) and where each goes.
class BitwardenPlacement {
 public:
  void note(std::string_view source_field, std::string_view label, bool secret) {
    auto [it, inserted] = placed_.try_emplace(std::string(source_field));
    if (inserted) {
      order_.emplace_back(source_field);
      it->second.label = std::string(label);
    }
    it->second.secret = it->second.secret || secret;
  }
  void finish(ParsedImportSource& out) {
    out.source_fields = std::move(order_);
    out.placed_fields = std::move(placed_);
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, PlacedImportField> placed_;
};

// Puts a value that is not empty where `where` says, noting it for the
// preview and keeping a copy under its source name for the preview's sample.
void place(NormalizedImportRecord& record, BitwardenPlacement& seen, const PlacedMember& where,
           std::string value) {
  if (value.empty()) return;
  seen.note(where.source_field, where.label, where.secret);
  record.raw_fields.insert_or_assign(std::string(where.source_field), value);
  ImportFieldMap& fields = where.own_key ? record.vault_fields : record.remaining_fields;
  auto& slot = fields[std::string(where.key)];
  wipe(slot);
  slot = std::move(value);
  if (where.secret) record.secret_fields.emplace_back(where.key);
}

// A standard field of the record, noted for the preview with its sample.
void place_standard(NormalizedImportRecord& record, BitwardenPlacement& seen,
                    std::string_view source_field, std::string_view label, bool secret,
                    const std::string& value) {
  if (value.empty()) return;
  seen.note(source_field, label, secret);
  record.raw_fields.insert_or_assign(std::string(source_field), value);
}

void place_members(NormalizedImportRecord& record, BitwardenPlacement& seen,
                   const json::Value& object, std::span<const PlacedMember> members) {
  for (const PlacedMember& m : members) place(record, seen, m, string_member(object, m.member));
}

// A custom field's name, made distinct from the names the record already
// holds, so two fields of one name both stay.
std::string distinct_name(const NormalizedImportRecord& record, std::string name) {
  if (!record.remaining_fields.contains(name)) return name;
  for (int n = 2;; ++n) {
    std::string numbered = name + " " + std::to_string(n);
    if (!record.remaining_fields.contains(numbered)) return numbered;
  }
}

Result<NormalizedImportRecord> bitwarden_record(const json::Value& item,
                                                const std::map<std::string, std::string>& folders,
                                                BitwardenPlacement& seen) {
  NormalizedImportRecord record;
  record.source_label = "Bitwarden JSON";
  record.source_id = string_member(item, "id");
  record.source_type = bitwarden_type(item);
  record.title = string_member(item, "name");
  place_standard(record, seen, "name", "标题", false, record.title);
  if (const json::Value* login = member(item, "login"); login && login->is_object()) {
    record.username = string_member(*login, "username");
    record.password = string_member(*login, "password");
    record.totp = string_member(*login, "totp");
    place_standard(record, seen, "login.username", "用户名", false, record.username);
    place_standard(record, seen, "login.password", "密码", true, record.password);
    place_standard(record, seen, "login.totp", "TOTP", true, record.totp);
    if (const json::Value* uris = member(*login, "uris"); uris && uris->is_array()) {
      // The first address is the record's; the others stay as fields of their own.
      std::size_t n = 0;
      for (const auto& entry : *uris) {
        std::string uri = string_member(entry, "uri");
        if (uri.empty()) continue;
        if (++n == 1) {
          record.url = std::move(uri);
          place_standard(record, seen, "login.uris", "网址（其余网址为自定义字段）", false,
                         record.url);
        } else {
          record.remaining_fields.insert_or_assign(fmt::format("网址 {}", n), std::move(uri));
        }
      }
    }
  }
  if (const json::Value* card = member(item, "card"); card && card->is_object()) {
    place_members(record, seen, *card, kCardMembers);
    const std::string month = string_member(*card, "expMonth");
    const std::string year = string_member(*card, "expYear");
    std::string expiry = month.size() == 1 ? "0" + month : month;
    if (!year.empty()) expiry += (expiry.empty() ? "" : "/") + year;
    place(record, seen, {"", "card.expiry", "expiry", "有效期", true, false}, std::move(expiry));
  }
  if (const json::Value* identity = member(item, "identity"); identity && identity->is_object()) {
    std::string name =
        person_name(string_member(*identity, "firstName"), string_member(*identity, "middleName"),
                    string_member(*identity, "lastName"));
    place(record, seen, {"", "identity.name", "holder_name", "姓名", true, false}, std::move(name));
    if (record.username.empty()) {
      record.username = string_member(*identity, "username");
      place_standard(record, seen, "identity.username", "用户名", false, record.username);
    }
    place_members(record, seen, *identity, kIdentityMembers);
  }
  if (const json::Value* key = member(item, "sshKey"); key && key->is_object()) {
    place_members(record, seen, *key, kSshKeyMembers);
  }
  record.notes = string_member(item, "notes");
  if (record.source_type == "secure_note") {
    // Shown masked in the preview: the note keeps its text secret.
    place_standard(record, seen, "secureNote.notes", "内容（敏感）", true, record.notes);
    note_text_as_content(record, {});
  } else {
    place_standard(record, seen, "notes", "备注", false, record.notes);
  }
  // The folder by its name; an id the export does not name stays as it is.
  record.folder = string_member(item, "folderId");
  if (const auto named = folders.find(record.folder); named != folders.end()) {
    record.folder = named->second;
  }
  place_standard(record, seen, "folder", "文件夹", false, record.folder);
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
      const json::Value* type = member(field, "type");
      // Type 1 is a hidden field: the source keeps it secret.
      const bool hidden = type && type->is_number_unsigned() && type->get<std::uint64_t>() == 1;
      const std::string key = distinct_name(
          record, name && name->is_string() ? name->get<std::string>() : std::string("custom"));
      if (!value.empty()) {
        seen.note(key, hidden ? "敏感自定义字段" : "自定义字段", hidden);
        record.raw_fields.insert_or_assign(key, value);
      }
      if (hidden) record.secret_fields.push_back(key);
      record.remaining_fields.insert_or_assign(key, std::move(value));
    }
  }
  return record;
}

// The export's folders, id to name.
std::map<std::string, std::string> bitwarden_folders(const json::Value& tree) {
  std::map<std::string, std::string> out;
  const json::Value* folders = member(tree, "folders");
  if (!folders || !folders->is_array()) return out;
  for (const auto& folder : *folders) {
    std::string id = string_member(folder, "id");
    std::string name = string_member(folder, "name");
    if (!id.empty() && !name.empty()) out.emplace(std::move(id), std::move(name));
  }
  return out;
}

}  // namespace

std::span<const ImportPropertyColumn> import_property_columns() { return kPropertyColumns; }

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
  record.source_id = field_by_alias(row, kIdAliases);
  record.source_type = field_by_alias(row, kTypeAliases);
  record.title = field_by_alias(row, Aliases{"name", "title"});
  record.username = field_by_alias(row, Aliases{"username", "login_username", "user", "email"});
  record.password = field_by_alias(row, Aliases{"password", "login_password", "pass"});
  record.url = field_by_alias(row, Aliases{"url", "uri", "login_uri", "hostname"});
  record.notes = field_by_alias(row, Aliases{"notes", "note", "extra"});
  record.folder = field_by_alias(row, Aliases{"folder", "group", "grouping"});
  record.tags = split_tags(field_by_alias(row, Aliases{"tags"}));
  record.favorite = is_true_cell(field_by_alias(row, kFavoriteAliases));
  record.totp = field_by_alias(row, Aliases{"totp", "login_totp", "otpauth", "otp"});
  record.created_at = field_by_alias(row, kCreatedAliases);
  record.updated_at = field_by_alias(row, kUpdatedAliases);
  record.remaining_fields = remaining_fields(row, column_table);
  record.raw_fields = row;
  return record;
}

NormalizedImportRecord map_bitwarden_csv_row(const ImportFieldMap& row) {
  NormalizedImportRecord record = map_csv_row(row, kBitwardenColumns);
  std::string fields = field_by_alias(row, Aliases{"fields"});
  if (!fields.empty()) {
    auto& slot = record.remaining_fields[std::string(kBitwardenFieldsKey)];
    wipe(slot);
    slot = std::move(fields);
    // The export does not say which of its custom fields were hidden.
    if (!is_plainly_not_secret(kBitwardenFieldsKey)) {
      record.secret_fields.emplace_back(kBitwardenFieldsKey);
    }
  }
  wipe(fields);
  if (record.source_type == "note") note_text_as_content(record, "notes");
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
    const auto folders = bitwarden_folders(tree);
    ParsedImportSource source;
    BitwardenPlacement seen;
    source.records.reserve(items->size());
    for (const auto& item : *items) {
      auto record = bitwarden_record(item, folders, seen);
      if (!record) return Err{std::move(record).error()};
      // An item of a kind no reader here knows is listed, never dropped unseen.
      const std::size_t row = source.records.size() + 1;
      if (record->source_type.empty()) {
        source.issues.push_back(
            {"unsupported_item", "无法识别的条目类型，未导入", row, /*blocking=*/true});
      }
      // Earlier passwords have no place in a record: said, not dropped unseen.
      if (const json::Value* history = member(item, "passwordHistory");
          history && history->is_array() && !history->empty()) {
        source.issues.push_back({"password_history_not_imported",
                                 fmt::format("密码历史（{} 条）未导入", history->size()), row,
                                 /*blocking=*/false});
      }
      source.records.push_back(std::move(*record));
    }
    seen.finish(source);
    return source;
  }();
  wipe(tree);
  return out;
}

}  // namespace quillmar

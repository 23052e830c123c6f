#include "import_export/preview.h"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "import_export/adapters.h"
#include "import_export/lookups.h"
#include "import_export/source_parser.h"
#include "import_export/text_decoding.h"
#include "platform/files.h"

namespace quillmar {
namespace {

constexpr std::size_t kRecordSamples = 100;
constexpr std::size_t kFieldSampleCharacters = 80;

#ifdef QUILLMAR_TEST_HOOKS
void (*g_session_dropped)(const ImportSession&) = nullptr;
#endif

// Wipes the session's secrets and releases it.
void drop_session(std::optional<ImportSession>& slot) {
  if (!slot) return;
  for (auto& record : slot->records) record.wipe_secrets();
#ifdef QUILLMAR_TEST_HOOKS
  if (g_session_dropped) g_session_dropped(*slot);
#endif
  slot.reset();
}

struct FieldSource {
  std::string_view name;
  std::string NormalizedImportRecord::*field;
};

// Which standard field a lowercased source name samples from.
constexpr std::array<FieldSource, 17> kSampleFields = {{
    {"url", &NormalizedImportRecord::url},
    {"uri", &NormalizedImportRecord::url},
    {"login_uri", &NormalizedImportRecord::url},
    {"name", &NormalizedImportRecord::title},
    {"title", &NormalizedImportRecord::title},
    {"username", &NormalizedImportRecord::username},
    {"login_username", &NormalizedImportRecord::username},
    {"password", &NormalizedImportRecord::password},
    {"login_password", &NormalizedImportRecord::password},
    {"notes", &NormalizedImportRecord::notes},
    {"extra", &NormalizedImportRecord::notes},
    {"totp", &NormalizedImportRecord::totp},
    {"otpauth", &NormalizedImportRecord::totp},
    {"login_totp", &NormalizedImportRecord::totp},
    {"folder", &NormalizedImportRecord::folder},
    {"group", &NormalizedImportRecord::folder},
    {"grouping", &NormalizedImportRecord::folder},
}};

struct TargetName {
  std::string_view name;
  std::string_view target;
};

constexpr std::array<TargetName, 24> kSuggestedTargets = {{
    {"url", "url"},
    {"uri", "url"},
    {"hostname", "url"},
    {"login_uri", "url"},
    {"otp", "totp"},
    {"totp", "totp"},
    {"otpauth", "totp"},
    {"login_totp", "totp"},
    {"name", "title"},
    {"title", "title"},
    {"user", "username"},
    {"email", "username"},
    {"username", "username"},
    {"login_username", "username"},
    {"pass", "password"},
    {"password", "password"},
    {"login_password", "password"},
    {"note", "notes"},
    {"notes", "notes"},
    {"extra", "notes"},
    {"tags", "tags"},
    {"group", "folder"},
    {"folder", "folder"},
    {"grouping", "folder"},
}};

constexpr std::array<std::string_view, 11> kSensitiveParts = {
    "password", "pass",        "totp",           "otp",        "secret", "private_key", "mnemonic",
    "cvv",      "card_number", "recovery_codes", "license_key"};

// The record's value for a source field: the source's own cell under that
// name where the reader kept it, else the standard field the lowercased name
// fills, else the remaining field of that name.
std::string_view sample_of(const NormalizedImportRecord& record, std::string_view name,
                           std::string_view lowered) {
  if (const auto raw = record.raw_fields.find(std::string(name)); raw != record.raw_fields.end()) {
    return raw->second;
  }
  for (const auto& source : kSampleFields) {
    if (source.name == lowered) return record.*source.field;
  }
  auto found = record.remaining_fields.find(std::string(lowered));
  return found == record.remaining_fields.end() ? std::string_view() : found->second;
}

// The columns of this vault's own export that its reader places itself
// (fields, template and category by name): mapped again, they would add
// copies beside them, the custom-fields column a copy of every secret. The
// preview shows where each goes instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOwnExportPlacedColumns = {{
    {"formula_escape_version", "格式标记（不作为字段）"},
    {"title", "标题"},
    {"url", "网址"},
    {"username", "用户名"},
    {"password", "密码"},
    {"notes", "备注"},
    {"tags", "标签"},
    {"category", "类目（按名称）"},
    {"template", "模板（按名称）"},
    {"project", "项目（不导入）"},
    {"custom_fields_json", "各字段（按原字段）"},
}};

bool is_own_export(ImportSourceFormat source, const std::vector<std::string>& source_fields) {
  return source == ImportSourceFormat::generic_csv &&
         std::find(source_fields.begin(), source_fields.end(), "formula_escape_version") !=
             source_fields.end();
}

// Where a CSV reader puts columns by itself, for the preview: the record's
// own properties, the own export's columns, and the Bitwarden CSV's custom-fields cell (kept whole
// and secret, as the export does not say which of its fields were hidden).
void place_reader_columns(ImportSourceFormat source, ParsedImportSource& parsed) {
  // The column each of the record's own properties is read from.
  if (is_csv_source(source)) {
    const auto& headers = parsed.source_fields;
    for (const ImportPropertyColumn& property : import_property_columns()) {
      for (std::string_view alias : property.aliases) {
        if (std::find(headers.begin(), headers.end(), alias) == headers.end()) continue;
        parsed.placed_fields.try_emplace(std::string(alias),
                                         PlacedImportField{std::string(property.label), false});
        break;
      }
    }
  }
  if (is_own_export(source, parsed.source_fields)) {
    for (const auto& [column, label] : kOwnExportPlacedColumns) {
      parsed.placed_fields.insert_or_assign(std::string(column),
                                            PlacedImportField{std::string(label), false});
    }
  }
  if (source == ImportSourceFormat::bitwarden_csv) {
    parsed.placed_fields.insert_or_assign("fields",
                                          PlacedImportField{"敏感自定义字段（整格保留）", true});
  }
}

// The target a field goes to unless the user maps it otherwise: "ignore" for
// a field the reader places itself (it is never mapped a second time).
std::string_view suggested_target(std::string_view lowered, bool placed) {
  if (placed) return "ignore";
  for (const auto& entry : kSuggestedTargets) {
    if (entry.name == lowered) return entry.target;
  }
  return "custom_field";
}

void write_field_entry(std::string& out, std::string_view name,
                       const std::vector<NormalizedImportRecord>& records,
                       const PlacedImportField* placed) {
  const std::string lowered = ascii_lowercase(name);
  const bool sensitive = is_secret_import_column(name) || (placed && placed->secret);
  std::string_view sample;
  for (const auto& record : records) {
    sample = sample_of(record, name, lowered);
    if (!sample.empty()) break;
  }
  const std::string_view target = suggested_target(lowered, placed != nullptr);
  out += "{\"source_field\":";
  json::write_string(out, name);
  out += ",\"sample_masked\":";
  // Only secrets are masked: user names stay readable, so rows can be told apart.
  if (sensitive) {
    std::string masked = mask_secret(sample);
    json::write_string(out, masked);
    wipe(masked);
  } else {
    json::write_string(out, first_characters(sample, kFieldSampleCharacters));
  }
  out += ",\"suggested_target\":";
  json::write_string(out, target);
  out += sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false";
  out += ",\"placed_as\":";
  json::write_string(out, placed ? std::string_view(placed->label) : std::string_view());
  out += '}';
}

void write_record_sample(std::string& out, std::size_t index, const NormalizedImportRecord& record,
                         bool valid) {
  out += "{\"index\":";
  out += std::to_string(index);
  out += ",\"title\":";
  json::write_string(out, is_blank(record.title) ? std::string_view("（缺少标题）")
                                                 : std::string_view(record.title));
  out += ",\"source_type\":";
  json::write_string(out, record.source_type);
  // A user name is no secret: shown as it is (shortened), so rows can be told apart.
  out += ",\"username_masked\":";
  json::write_string(out, first_characters(record.username, kFieldSampleCharacters));
  out += ",\"url_display\":";
  json::write_string(out, url_display_host(record.url));
  out += ",\"target_template_type\":";
  json::write_string(out, guess_template_type(record.source_type));
  // The template the source names (the own export's); the import takes the
  // vault's template of that name where there is one.
  out += ",\"target_template_name\":";
  json::write_string(out, record.template_name);
  out += valid ? ",\"valid\":true}" : ",\"valid\":false}";
}

// The answer carries the samples of fields secret by the model (notes,
// custom values) in the clear, and the page bridge wipes it once handed over:
// it is sized for the rest before they are written, so growing it never leaves
// a copy behind. A JSON text is at most six bytes per byte.
void reserve_for_fields(std::string& out, const ParsedImportSource& parsed,
                        const std::vector<ImportIssue>& issues) {
  constexpr std::size_t kEscaped = 6;
  constexpr std::size_t kSampleBytes = kFieldSampleCharacters * 4;  // UTF-8 at most
  std::size_t size = out.size() + 64;
  for (const std::string& name : parsed.source_fields) {
    const auto placed = parsed.placed_fields.find(name);
    const std::size_t label =
        placed == parsed.placed_fields.end() ? 0 : placed->second.label.size();
    // Twice the name: its entry, and the unknown list.
    size += kEscaped * (2 * name.size() + kSampleBytes + label) + 160;
  }
  for (const ImportIssue& issue : issues) {
    size += kEscaped * (issue.code.size() + issue.message.size()) + 80;
  }
  out.reserve(size);
}

template <class T, class F>
void write_list(std::string& out, const std::vector<T>& items, F&& write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(items[i]);
  }
  out += ']';
}

// Pieces in which a CSV file is read, decoded and parsed.
constexpr std::size_t kReadPiece = 1 << 20;

// What steps 2 to 10 make of the file.
struct ReadSource {
  std::uint64_t status_size = 0;
  std::string file_hash;
  std::string_view encoding;
  ParsedImportSource parsed;
};

std::string hex_digest(blake3_hasher& hasher) {
  std::array<unsigned char, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return hex_lower(digest);
}

// The whole file in memory (at most one byte more than the limit, so a file
// that grew past it after the status is refused too), decoded (a UTF-8 text
// is a view of the bytes), then parsed: for the readers of a whole text.
Result<ReadSource> read_whole_source(const std::filesystem::path& path, ImportSourceFormat source) {
  SecretBytes bytes;
  if (platform::read_file_prefix(path, kImportMaxFileBytes + 1, bytes) != 0) {
    return fail("import_file_unavailable");
  }
  if (bytes.size() > kImportMaxFileBytes) return fail("import_file_too_large");
  ReadSource out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  out.file_hash = hex_digest(hasher);
  auto decoded = decode_import_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!decoded) return Err{std::move(decoded).error()};
  out.encoding = decoded->label;
  // A decoded UTF-16 text no longer needs the bytes.
  if (!decoded->decoded.empty()) SecretBytes().swap(bytes);
  auto parsed = parse_import_source(source, decoded->text);
  if (!parsed) return Err{std::move(parsed).error()};
  out.parsed = std::move(*parsed);
  return out;
}

// A CSV file read, hashed, decoded and parsed piece by piece, so that only
// the records stay in memory, not the file. The answer is the one the whole
// read gives: a read failure, then the size, then the encoding, then a blank
// text, then the parser's first error.
Result<ReadSource> read_csv_source(const std::filesystem::path& path, ImportSourceFormat source) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  ImportTextDecoder decoder;
  ImportCsvSourceParser parser(source);
  std::string text;
  std::uint64_t total = 0;
  bool encoding_ok = true;
  bool seen_text = false;
  Status parse;
  auto take_text = [&](std::string_view bytes, bool last) {
    if (!encoding_ok) return;
    if (!decoder.feed(bytes, last, text)) {
      encoding_ok = false;
    } else {
      seen_text = seen_text || !is_blank(text);
      if (parse) parse = parser.feed(text, last);
    }
    wipe(text);
  };
  const int error = platform::read_file_pieces(
      path, kImportMaxFileBytes + 1, kReadPiece, [&](std::span<const unsigned char> bytes) {
        total += bytes.size();
        if (total > kImportMaxFileBytes) return;
        blake3_hasher_update(&hasher, bytes.data(), bytes.size());
        take_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  false);
      });
  if (error != 0) return fail("import_file_unavailable");
  if (total > kImportMaxFileBytes) return fail("import_file_too_large");
  take_text({}, true);
  if (!encoding_ok) return fail("import_encoding_unsupported");
  if (!seen_text) return fail("import_empty_file");
  if (!parse) return Err{std::move(parse).error()};
  ReadSource out;
  out.file_hash = hex_digest(hasher);
  out.encoding = decoder.label();
  out.parsed = parser.take();
  return out;
}

// Steps 2 to 10: the status, the kind and size, then the read and parse.
Result<ReadSource> read_source(std::string_view file_path, ImportSourceFormat source) {
  if (file_path.find('\0') != std::string_view::npos) return fail("import_file_unavailable");
  const std::filesystem::path path{std::string(file_path)};
  platform::FileStatus status;
  if (platform::file_status(path, status) != 0) return fail("import_file_unavailable");
  if (!status.regular || status.size == 0) return fail("import_empty_file");
  if (status.size > kImportMaxFileBytes) return fail("import_file_too_large");
  auto read =
      is_csv_source(source) ? read_csv_source(path, source) : read_whole_source(path, source);
  if (read) read->status_size = status.size;
  return read;
}

}  // namespace

#ifdef QUILLMAR_TEST_HOOKS
void test_hooks::set_import_session_dropped(void (*observer)(const ImportSession& wiped)) {
  g_session_dropped = observer;
}
#endif

std::string_view guess_template_type(std::string_view source_type) {
  const std::string lowered = ascii_lowercase(source_type);
  if (lowered == "2" || lowered == "note" || lowered == "secure_note") return "free_text";
  if (lowered == "3" || lowered == "card" || lowered == "bank_card") return "bank_card";
  if (lowered == "server") return "server";
  if (lowered == "license" || lowered == "software_license") return "software_license";
  if (lowered == "identity") return "document";
  if (lowered == "ssh_key") return "ssh_key";
  return "website";
}

bool is_secret_import_column(std::string_view name) {
  const std::string lowered = ascii_lowercase(name);
  return std::any_of(kSensitiveParts.begin(), kSensitiveParts.end(), [&](std::string_view part) {
    return lowered.find(part) != std::string::npos;
  });
}

void end_import_session(std::optional<ImportSession>& slot) { drop_session(slot); }

Status clear_import_preview(ImportSessionSlot& import_session) {
  auto slot = import_session.lock();
  if (!slot) return fail("import_session_unavailable");
  drop_session(**slot);
  return {};
}

Result<std::string> prepare_import_preview(Guarded<SessionSlot>& session,
                                           ImportSessionSlot& import_session,
                                           ImportSourceFormat source, std::string_view file_path) {
  {
    auto vault = session.lock();
    if (!vault || !**vault) return fail(std::string(kVaultNotUnlocked));
    if ((**vault)->ui_locked) return fail(std::string(kAppUiLocked));
  }
  auto read = read_source(file_path, source);
  if (!read) {
    // The previous file's preview ends with the failed one: the page shows
    // the error alone, and nothing of the earlier file can be planned.
    if (auto slot = import_session.lock()) drop_session(**slot);
    return Err{std::move(read).error()};
  }
  ParsedImportSource& parsed = read->parsed;

  std::optional<ImportSession> fresh(std::in_place);
  fresh->source = source;
  fresh->file_hash = read->file_hash;
  const std::string_view encoding = read->encoding;
  fresh->records = std::move(parsed.records);
  fresh->issues = std::move(parsed.issues);
  auto& records = fresh->records;
  for (std::size_t n = 1; n <= records.size(); ++n) {
    auto& record = records[n - 1];
    if (is_blank(record.source_id)) record.source_id = fmt::format("row:{}", n);
    if (is_blank(record.title)) {
      fresh->issues.push_back({"missing_title", "记录缺少标题", n, /*blocking=*/true});
    }
  }
  const auto invalid = invalid_record_positions(fresh->issues, records.size());
  fresh->session_id = new_uuid_v4();

  std::string out;
  out += "{\"session_id\":";
  json::write_string(out, fresh->session_id);
  out += ",\"source\":";
  json::write_string(out, source.wire_name());
  out += ",\"source_label\":";
  json::write_string(out, source.display_name());
  out += ",\"detected_encoding\":";
  json::write_string(out, encoding);
  out += fmt::format(",\"file_size_bytes\":{}", read->status_size);
  out += ",\"file_hash\":";
  json::write_string(out, std::string_view(fresh->file_hash).substr(0, 12));
  const std::size_t original = records.size();
  out += fmt::format(",\"original_count\":{},\"importable_count\":{},\"invalid_count\":{}",
                     original, original - std::min(original, invalid.size()), invalid.size());
  out += ",\"records\":[";
  for (std::size_t i = 0; i < std::min(original, kRecordSamples); ++i) {
    if (i) out += ',';
    write_record_sample(out, i, records[i], !std::binary_search(invalid.begin(), invalid.end(), i));
  }
  place_reader_columns(source, parsed);
  reserve_for_fields(out, parsed, fresh->issues);
  out += "],\"fields\":";
  write_list(out, parsed.source_fields, [&](const std::string& name) {
    const auto placed = parsed.placed_fields.find(name);
    write_field_entry(out, name, records,
                      placed == parsed.placed_fields.end() ? nullptr : &placed->second);
  });
  out += ",\"issues\":";
  write_list(out, fresh->issues, [&](const ImportIssue& issue) { write_import_issue(out, issue); });
  // The fields nothing recognises: unless the user maps them, each becomes a
  // custom field.
  std::vector<std::string> unknown;
  for (const std::string& name : parsed.source_fields) {
    if (suggested_target(ascii_lowercase(name), parsed.placed_fields.contains(name)) ==
        "custom_field") {
      unknown.push_back(name);
    }
  }
  out += ",\"unknown_fields\":";
  write_list(out, unknown, [&](const std::string& name) { json::write_string(out, name); });
  out += '}';

  auto slot = import_session.lock();
  if (!slot) {
    drop_session(fresh);
    wipe(out);
    return fail("import_session_unavailable");
  }
  drop_session(**slot);
  **slot = std::move(fresh);
  return out;
}

}  // namespace quillmar

#include "import_export/plaintext_export.h"

#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "import_export/csv_support.h"
#include "import_export/lookups.h"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kConfirmationRequired = "plaintext_export_confirmation_required";
constexpr std::string_view kPathRequired = "plaintext_export_path_required";
constexpr std::string_view kTargetExists = "plaintext_export_target_exists";
constexpr std::string_view kStorageFailed = "plaintext_export_storage_failed";
constexpr std::string_view kVerifyFailed = "plaintext_export_verify_failed";
constexpr std::string_view kFallbackName = "export.csv";

bool needs_formula_escape(std::string_view text) {
  return !text.empty() && kFormulaEscapeLeads.find(text.front()) != std::string_view::npos;
}

// One field: the formula escape when asked for, then quotes when the field
// holds a comma, a quote or a line break, with inner quotes doubled.
void write_cell(SecretString& out, std::string_view text, bool escape) {
  const bool prefix = escape && needs_formula_escape(text);
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out.push_back('"');
  if (prefix) out.push_back('\'');
  if (!quote) {
    out.append(text);
    return;
  }
  while (true) {
    const std::size_t mark = text.find('"');
    if (mark == std::string_view::npos) break;
    out.append(text.substr(0, mark + 1));
    out.push_back('"');
    text.remove_prefix(mark + 1);
  }
  out.append(text);
  out.push_back('"');
}

template <class T>
std::string_view name_by_id(const std::vector<T>& list, std::string_view id) {
  for (const T& item : list) {
    if (item.id == id) return item.name;
  }
  return {};
}

// `scratch` is wiped and sized for the longest form of the fields' JSON (every
// byte escaped as \u00xx), so writing it never moves plaintext to a new block.
void write_fields_json(const RecordFields& fields, std::string& scratch) {
  std::size_t bound = 2;
  for (const auto& [key, value] : fields) bound += 6 * (key.size() + value.size()) + 6;
  wipe(scratch);
  scratch.reserve(bound);
  scratch += '{';
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) scratch += ',';
    first = false;
    json::write_key(scratch, key);
    json::write_string(scratch, value);
  }
  scratch += '}';
}

void write_tags(const std::vector<std::string>& tags, std::string& scratch) {
  std::size_t size = 0;
  for (const auto& tag : tags) size += tag.size() + 1;
  wipe(scratch);
  scratch.reserve(size);
  for (const auto& tag : tags) {
    if (!scratch.empty()) scratch += ',';
    scratch += tag;
  }
}

void write_record(const VaultData& data, const Record& record, SecretString& out,
                  std::string& scratch) {
  out.append(kFormulaEscapeVersion);
  const auto field = [&](std::string_view text) {
    out.push_back(',');
    write_cell(out, text, true);
  };
  field(record.title);
  field(record_url_value(record));
  field(record_username_value(record));
  field(record_password_value(record));
  const auto notes = record.fields.find("notes");
  field(notes == record.fields.end() ? std::string_view() : std::string_view(notes->second));
  write_tags(record.tags, scratch);
  field(scratch);
  field(name_by_id(data.categories, record.category_id));
  field(name_by_id(data.templates, record.template_id));
  field(name_by_id(data.projects, record.project_id));
  write_fields_json(record.fields, scratch);
  field(scratch);
  out.append("\r\n");
}

// A generous first size for the whole text, so that it seldom grows.
std::size_t estimated_size(const VaultData& data) {
  std::size_t size = kPlaintextExportHeader.size();
  for (const Record& record : data.records) {
    size += 64 + record.title.size();
    for (const auto& tag : record.tags) size += tag.size() + 1;
    for (const auto& [key, value] : record.fields) size += 2 * (key.size() + value.size()) + 8;
  }
  return size + size / 8;
}

// What the path names, as a file name and its directory: trailing
// separators are no part of the name.
struct PathParts {
  fs::path directory;
  std::string name;
};

PathParts split_export_path(const fs::path& export_path) {
  std::string text = export_path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  PathParts parts{trimmed.parent_path(), trimmed.filename().native()};
  if (parts.name.empty() || parts.name == "." || parts.name == ".." || !is_valid_utf8(parts.name)) {
    parts.name = std::string(kFallbackName);
  }
  return parts;
}

// What the command leaves behind on every exit once the text is built: the
// text zeroed and the staging file removed. `staged` is set only once the
// staging file was created by us.
struct ExportScratch {
  explicit ExportScratch(FileOps& file_ops) : ops(file_ops) {}
  ExportScratch(const ExportScratch&) = delete;
  ExportScratch& operator=(const ExportScratch&) = delete;
  ~ExportScratch() {
    csv.clear();
    wipe(read_back);
    if (staged && ops.exists(*staged)) (void)ops.remove(*staged);
  }

  FileOps& ops;
  SecretString csv;
  std::string read_back;
  std::optional<fs::path> staged;
};

// Steps 1-5 of the staging write; 0 or the errno of the failing step.
int write_staged(FileOps& ops, const fs::path& staged, ExportScratch& scratch) {
  int fd = -1;
  if (int e = ops.create_exclusive(staged, fd)) return e;
  scratch.staged = staged;
  // Created 0600 at most; exactly 0600 whatever the umask took away.
  int e = ops.set_descriptor_mode(fd, 0600);
  if (e == 0) e = write_all(ops, fd, scratch.csv.view());
  if (e == 0) e = ops.full_fsync(fd);
  const int closed = ops.close(fd);
  if (e == 0) e = closed;
  if (e != 0) return e;
  // Sized for what was written, so the read moves no plaintext to a new block.
  wipe(scratch.read_back);
  scratch.read_back.reserve(scratch.csv.size() + 1);
  return ops.read_file(staged, scratch.read_back);
}

}  // namespace

void PlaintextExportResult::write_json(std::string& out) const {
  out += "{\"path\":";
  json::write_string(out, path);
  out += ",\"record_count\":";
  json::write_uint(out, record_count);
  out += ",\"size_bytes\":";
  json::write_uint(out, size_bytes);
  out += ",\"created_at\":";
  json::write_string(out, created_at);
  out += '}';
}

std::string escape_csv_formula(std::string_view text) {
  if (!needs_formula_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  out += '\'';
  out += text;
  return out;
}

void write_plaintext_export_csv(const VaultData& data, SecretString& out) {
  out.reserve(out.size() + estimated_size(data));
  out.append(kPlaintextExportHeader);
  std::string scratch;
  for (const Record& record : data.records) write_record(data, record, out, scratch);
  wipe(scratch);
}

Status verify_plaintext_export(std::string_view bytes, std::size_t expected_records) {
  if (!is_valid_utf8(bytes)) return fail(std::string(kVerifyFailed));
  // The reader's own row handling, counted rather than kept.
  std::vector<std::string> headers;
  std::vector<ImportIssue> issues;
  std::size_t rows = 0;
  const Status read =
      read_import_csv_rows(bytes, headers, issues, [&rows](const ImportFieldMap&) { ++rows; });
  if (!read || rows != expected_records) return fail(std::string(kVerifyFailed));
  return {};
}

fs::path plaintext_export_temp_path(const fs::path& export_path) {
  const PathParts parts = split_export_path(export_path);
  return parts.directory / ("." + parts.name + ".quillmar-export-" + new_uuid_v4() + ".tmp");
}

Result<PlaintextExportResult> export_plaintext_csv(Guarded<SessionSlot>& session,
                                                   std::string_view export_path,
                                                   bool confirm_export_all,
                                                   const SensitiveActionCheck& confirm_user,
                                                   FileOps& ops) {
  auto slot = session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto open = visible_session(**slot);
  if (!open) return Err{std::move(open).error()};
  const UnlockedVault& vault = **open;
  if (!confirm_export_all) return fail(std::string(kConfirmationRequired));
  if (auto confirmed = confirm_user(vault); !confirmed) return Err{std::move(confirmed).error()};
  if (is_blank(export_path)) return fail(std::string(kPathRequired));

  const fs::path target{std::string(export_path)};
  if (ops.exists(target)) return fail(std::string(kTargetExists));
  const PathParts parts = split_export_path(target);
  if (!parts.directory.empty() && ops.create_directories(parts.directory) != 0) {
    return fail(std::string(kStorageFailed));
  }

  const VaultData& data = vault.data;
  const std::size_t record_count = data.records.size();
  ExportScratch scratch(ops);
  write_plaintext_export_csv(data, scratch.csv);
  if (!verify_plaintext_export(scratch.csv.view(), record_count)) {
    return fail(std::string(kVerifyFailed));
  }

  const fs::path staged = plaintext_export_temp_path(target);
  if (write_staged(ops, staged, scratch) != 0) return fail(std::string(kStorageFailed));
  const Status checked = verify_plaintext_export(scratch.read_back, record_count);
  wipe(scratch.read_back);
  if (!checked) return fail(std::string(kVerifyFailed));

  if (ops.exists(target)) return fail(std::string(kTargetExists));
  if (int e = ops.rename_no_replace(staged, target); e != 0) {
    return fail(std::string(e == EEXIST ? kTargetExists : kStorageFailed));
  }
  // The file is in place; a directory that cannot be flushed does not undo
  // the export.
  (void)fsync_path(parts.directory.empty() ? fs::path(".") : parts.directory, ops);

  return PlaintextExportResult{std::string(export_path), record_count, scratch.csv.size(),
                               now_rfc3339()};
}

}  // namespace quillmar

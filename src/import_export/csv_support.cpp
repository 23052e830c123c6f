#include "import_export/csv_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/secret.h"
#include "common/text.h"

namespace quillmar {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Walks the text one record at a time. Lenient, as the import wants: a quote
// inside an unquoted field is a character, characters after a closing quote
// join the field, and an unclosed quote runs to the end of the text.
class CsvCursor {
 public:
  explicit CsvCursor(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  // Whether the last record read ended with its CR or LF rather than with
  // the text: one cut short may go on in the next piece.
  bool terminated() const { return terminated_; }

  // The next record's fields into `fields` (resized; reused strings), or
  // false at the end. With `fields` null the record is only passed over.
  bool next(std::vector<std::string>* fields) {
    terminated_ = false;
    // Blank lines produce no record.
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
    if (pos_ >= text_.size()) return false;
    std::size_t count = 0;
    while (true) {
      std::string* field = nullptr;
      if (fields) {
        if (fields->size() <= count) fields->emplace_back();
        field = &(*fields)[count];
        field->clear();
      }
      ++count;
      read_field(field);
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // CR, LF or CR LF ends the record.
      if (pos_ < text_.size() && text_[pos_] == '\r') {
        ++pos_;
        terminated_ = true;
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      } else if (pos_ < text_.size() && text_[pos_] == '\n') {
        ++pos_;
        terminated_ = true;
      }
      break;
    }
    if (fields) {
      for (std::size_t i = count; i < fields->size(); ++i) wipe((*fields)[i]);
      fields->resize(count);
    }
    return true;
  }

 private:
  void append(std::string* field, std::size_t from, std::size_t to) {
    if (field) field->append(text_.data() + from, to - from);
  }

  // Leaves pos_ on the delimiter or terminator after the field, or at the end.
  void read_field(std::string* field) {
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      while (true) {
        const std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          append(field, pos_, text_.size());
          pos_ = text_.size();
          return;
        }
        append(field, pos_, quote);
        pos_ = quote + 1;
        if (pos_ < text_.size() && text_[pos_] == '"') {
          if (field) field->push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }
    const std::size_t end = std::min(text_.find_first_of(",\r\n", pos_), text_.size());
    append(field, pos_, end);
    pos_ = end;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool terminated_ = false;
};

Err<std::string> row_error(std::string_view code, std::size_t k) {
  return fail(fmt::format("{}:{}", code, k + 2));
}

// Trimmed, marks removed, lowercased; the first failing column decides.
Status normalise_headers(std::vector<std::string>& fields, std::vector<std::string>& headers) {
  if (fields.empty() || fields.size() > kImportCsvMaxColumns)
    return fail("import_csv_column_limit");
  headers.clear();
  headers.reserve(fields.size());
  for (const auto& field : fields) {
    std::string_view name = trim_white_space(field);
    while (name.starts_with(kByteOrderMark)) name.remove_prefix(kByteOrderMark.size());
    if (name.empty()) return fail("import_csv_empty_header");
    std::string lowered = ascii_lowercase(name);
    if (std::find(headers.begin(), headers.end(), lowered) != headers.end()) {
      return fail(fmt::format("import_csv_duplicate_header:{}", name));
    }
    headers.push_back(std::move(lowered));
  }
  return {};
}

void wipe_fields(std::vector<std::string>& fields) noexcept {
  for (auto& field : fields) wipe(field);
}

}  // namespace

ImportCsvTable::~ImportCsvTable() {
  for (auto& row : rows) {
    for (auto& [key, value] : row) wipe(value);
  }
}

ImportCsvReader::ImportCsvReader(std::vector<std::string>& headers,
                                 std::vector<ImportIssue>& issues, ImportCsvRowSink on_row)
    : headers_(headers), issues_(issues), on_row_(std::move(on_row)) {}

ImportCsvReader::~ImportCsvReader() {
  wipe_fields(fields_);
  for (auto& [key, value] : row_) wipe(value);
}

Status ImportCsvReader::feed(std::string_view piece, bool last) {
  if (!outcome_) return outcome_;
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  const std::string_view text(pending_.data(), pending_.size());
  CsvCursor cursor(text);
  std::size_t consumed = 0;
  while (outcome_) {
    if (have_header_ && rows_ == kImportMaxRecords) {
      // Checked before the record is even read: the 100,001st fails however it looks.
      if (!cursor.next(nullptr)) break;
      if (!cursor.terminated() && !last) break;
      outcome_ = fail("import_record_limit");
      break;
    }
    if (!cursor.next(&fields_)) {
      consumed = cursor.position();
      break;
    }
    // A record the text cut short waits for the next piece.
    if (!cursor.terminated() && !last) break;
    consumed = cursor.position();
    outcome_ = have_header_ ? take_row() : take_header();
  }
  if (last && outcome_ && !have_header_) outcome_ = fail("import_csv_missing_header");
  secure_zero(pending_.data(), consumed);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return outcome_;
}

Status ImportCsvReader::take_header() {
  have_header_ = true;
  return normalise_headers(fields_, headers_);
}

Status ImportCsvReader::take_row() {
  const std::size_t k = rows_;
  if (std::any_of(fields_.begin(), fields_.end(),
                  [](const std::string& f) { return f.size() > kImportMaxFieldBytes; })) {
    return row_error("import_field_too_large", k);
  }
  if (fields_.size() > headers_.size()) {
    issues_.push_back({"extra_columns", "该行包含标题之外的额外列", k + 2, /*blocking=*/false});
  }
  row_.clear();
  auto hint = row_.end();
  for (std::size_t j = 0; j < headers_.size(); ++j) {
    std::string value;
    if (j < fields_.size()) value.swap(fields_[j]);
    hint = row_.emplace_hint(hint, headers_[j], std::move(value));
  }
  ++rows_;
  on_row_(row_);
  for (auto& [key, value] : row_) wipe(value);
  return {};
}

Status read_import_csv_rows(std::string_view text, std::vector<std::string>& headers,
                            std::vector<ImportIssue>& issues, const ImportCsvRowSink& on_row) {
  if (is_blank(text)) return fail("import_empty_file");
  ImportCsvReader reader(headers, issues, on_row);
  return reader.feed(text, /*last=*/true);
}

Result<ImportCsvTable> read_import_csv(std::string_view text) {
  ImportCsvTable table;
  auto read = read_import_csv_rows(text, table.headers, table.issues,
                                   [&](const ImportFieldMap& row) { table.rows.push_back(row); });
  if (!read) return Err{std::move(read).error()};
  return table;
}

std::size_t count_import_csv_records(std::string_view text, std::size_t cap) {
  CsvCursor cursor(text);
  if (!cursor.next(nullptr)) return 0;
  std::size_t count = 0;
  while (count < cap && cursor.next(nullptr)) ++count;
  return count;
}

std::string field_by_alias(const ImportFieldMap& row, std::span<const std::string_view> aliases) {
  for (std::string_view alias : aliases) {
    auto found = row.find(ascii_lowercase(alias));
    if (found != row.end()) return found->second;
  }
  return {};
}

std::string field_by_alias(const ImportFieldMap& row,
                           std::initializer_list<std::string_view> aliases) {
  return field_by_alias(row, std::span<const std::string_view>(aliases.begin(), aliases.size()));
}

ImportFieldMap remaining_fields(const ImportFieldMap& row,
                                std::span<const std::string_view> column_table) {
  ImportFieldMap out;
  for (const auto& [name, value] : row) {
    if (value.empty()) continue;
    const bool in_table =
        std::any_of(column_table.begin(), column_table.end(),
                    [&](std::string_view c) { return ascii_lowercase(c) == name; });
    if (!in_table) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

}  // namespace quillmar

// The one CSV reader of the import (and of the export's read-back check):
// comma-separated, double-quoted, CR/LF/CRLF records, blank lines skipped,
// fields untrimmed, the first record the header. Also the column lookups the
// row mappers share.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "import_export/model.h"

namespace quillmar {

inline constexpr std::size_t kImportCsvMaxColumns = 256;
// Data rows, Bitwarden items and KeePass entries alike.
inline constexpr std::size_t kImportMaxRecords = 100'000;
inline constexpr std::size_t kImportMaxFieldBytes = 1'048'576;

// A whole read: the normalised column names, one map per data row (a value
// per column, empty where the row is short) and the "extra_columns" issues.
// The rows' values are wiped when the table is dropped.
struct ImportCsvTable {
  std::vector<std::string> headers;
  std::vector<ImportFieldMap> rows;
  std::vector<ImportIssue> issues;

  ImportCsvTable() = default;
  ImportCsvTable(ImportCsvTable&&) noexcept = default;
  ImportCsvTable& operator=(ImportCsvTable&&) noexcept = default;
  ~ImportCsvTable();
};

// Receives each data row as it is read; the row's values are wiped once it
// returns, so it copies what it keeps.
using ImportCsvRowSink = std::function<void(const ImportFieldMap& row)>;

// The reader over a text that comes in pieces: each complete record is read
// as soon as its piece arrives (a record cut short waits for the next), so
// only the unfinished record is held. The first failure ends the read and is
// answered by every later feed.
class ImportCsvReader {
 public:
  ImportCsvReader(std::vector<std::string>& headers, std::vector<ImportIssue>& issues,
                  ImportCsvRowSink on_row);
  ~ImportCsvReader();
  ImportCsvReader(const ImportCsvReader&) = delete;
  ImportCsvReader& operator=(const ImportCsvReader&) = delete;

  // `last`: the text ends with this piece. Does not judge a blank text
  // (the caller sees the whole of it): such a text fails with a header code.
  Status feed(std::string_view piece, bool last);

 private:
  Status take_header();
  Status take_row();

  std::vector<std::string>& headers_;
  std::vector<ImportIssue>& issues_;
  ImportCsvRowSink on_row_;
  std::vector<char, WipingAllocator<char>> pending_;
  std::vector<std::string> fields_;
  ImportFieldMap row_;
  std::size_t rows_ = 0;
  bool have_header_ = false;
  Status outcome_;
};

// Reads `text`, handing each row to `on_row` in order; `headers` and `issues`
// are filled as the table's would be. On a failure the read stops with the
// error code (the rows already handed on are the caller's to discard).
Status read_import_csv_rows(std::string_view text, std::vector<std::string>& headers,
                            std::vector<ImportIssue>& issues, const ImportCsvRowSink& on_row);

// The whole table, or the first error.
Result<ImportCsvTable> read_import_csv(std::string_view text);

// The number of data records `text` holds as the reader counts them, counting
// no further than `cap`: for sizing a record list before the read.
std::size_t count_import_csv_records(std::string_view text, std::size_t cap);

// The value of the first alias (ASCII-lowercased) the row has as a column,
// even when empty; empty when none is present.
std::string field_by_alias(const ImportFieldMap& row, std::span<const std::string_view> aliases);
std::string field_by_alias(const ImportFieldMap& row,
                           std::initializer_list<std::string_view> aliases);

// The row's non-empty cells whose column is not in `column_table` (compared
// after ASCII-lowercasing the table's names).
ImportFieldMap remaining_fields(const ImportFieldMap& row,
                                std::span<const std::string_view> column_table);

}  // namespace quillmar

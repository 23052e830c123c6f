// The sources' layouts: the CSV row mappers (a common mapper over each
// layout's column table, plus the Bitwarden CSV and generic steps) and the
// Bitwarden JSON reader.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "import_export/model.h"

namespace quillmar {

// Each CSV layout's columns, which remaining_fields leaves out.
std::span<const std::string_view> import_column_table(ImportSourceFormat source);

// A record property the common mapper fills from a column no mapping target
// names (its id, kind, favourite flag, times): the aliases it tries in order,
// and the label the preview shows for the column it reads.
struct ImportPropertyColumn {
  std::string_view label;
  std::span<const std::string_view> aliases;
};
std::span<const ImportPropertyColumn> import_property_columns();

// The common mapper: standard fields by their alias lists, tags, favourite,
// remaining and raw fields. source_label is left empty.
NormalizedImportRecord map_csv_row(const ImportFieldMap& row,
                                   std::span<const std::string_view> column_table);
// map_csv_row, then the "fields" cell whole under "bitwarden_fields".
NormalizedImportRecord map_bitwarden_csv_row(const ImportFieldMap& row);
// The plaintext export read back: its formula escaping undone, then
// map_csv_row, then the custom fields of "custom_fields_json".
NormalizedImportRecord map_generic_csv_row(const ImportFieldMap& row);

// A whole Bitwarden JSON export.
Result<ParsedImportSource> read_bitwarden_json(std::string_view text);

}  // namespace quillmar

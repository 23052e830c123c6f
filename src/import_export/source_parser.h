// The import parser: one source text, whatever its format, into records of
// the common shape. Pure: no files, no state, no locks.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"
#include "import_export/model.h"

namespace quillmar {

// Makes one record of one CSV row; cannot fail.
using ImportRowMapper = std::function<NormalizedImportRecord(const ImportFieldMap& row)>;

// `text` is the decoded file without its byte-order mark. The error is a code
// of the CSV reader or of the format's reader, with no partial result.
Result<ParsedImportSource> parse_import_source(ImportSourceFormat source, std::string_view text);

// The path of the nine CSV sources: the reader, the mapper per row as it is
// read, the source label, the title fallback and the unknown columns.
Result<ParsedImportSource> parse_csv_source(std::string_view text, ImportSourceFormat source,
                                            const ImportRowMapper& mapper);

}  // namespace quillmar

// The import parser: one source text, whatever its format, into records of
// the common shape. Pure: no files, no state, no locks.
#pragma once

#include <functional>
#include <memory>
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

class ImportCsvReader;

// Whether the source is read by the CSV path (all but the two whole-text readers).
bool is_csv_source(ImportSourceFormat source);

// The CSV path over a text that comes in pieces, each row mapped as it is
// read: the preview feeds it the file as it decodes it.
class ImportCsvSourceParser {
 public:
  explicit ImportCsvSourceParser(ImportSourceFormat source);
  ~ImportCsvSourceParser();
  ImportCsvSourceParser(const ImportCsvSourceParser&) = delete;
  ImportCsvSourceParser& operator=(const ImportCsvSourceParser&) = delete;

  // `last`: the text ends with this piece. The first failure is answered by
  // every later feed.
  Status feed(std::string_view piece, bool last);
  // The parsed source, once the last piece was fed without failure.
  ParsedImportSource take();

 private:
  ImportSourceFormat source_;
  ImportRowMapper mapper_;
  ParsedImportSource out_;
  std::unique_ptr<ImportCsvReader> reader_;
};

}  // namespace quillmar

#include "import_export/keepass_xml.h"

namespace quillmar {

// Not read yet: no records.
Result<ParsedImportSource> read_keepass_xml(std::string_view) { return ParsedImportSource{}; }

NormalizedImportRecord keepass_xml_record(const ImportFieldMap&) {
  NormalizedImportRecord record;
  record.source_label = "KeePass XML";
  return record;
}

}  // namespace quillmar

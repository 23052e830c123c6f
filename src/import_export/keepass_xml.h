// The KeePass XML adapter: an unencrypted KeePass XML export, read as a
// stream of pull-reader events, into a parsed source.
#pragma once

#include <string_view>

#include "common/result.h"
#include "import_export/model.h"

namespace quillmar {

// One record per importable Entry, the "no_entries" issue when there is
// none, the six standard String keys as source fields; or the error code.
// `text` is the decoded file, without a byte-order mark.
Result<ParsedImportSource> read_keepass_xml(std::string_view text);

// The record of one entry from its String pairs, key to value.
NormalizedImportRecord keepass_xml_record(const ImportFieldMap& fields);

}  // namespace quillmar

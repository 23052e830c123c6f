// The import's CSV path on any text: the reader never fails on a text it
// accepted the header of except by its own codes, the streaming and the whole
// reads agree, every row holds one value per header, and every CSV source's
// mapper turns every row into a record with the fields it must have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import_export/csv_support.h"
#include "import_export/source_parser.h"

using quillmar::fuzz::check;
namespace q = quillmar;

namespace {

bool known_error(const std::string& e) {
  for (std::string_view code :
       {"import_empty_file", "import_csv_missing_header", "import_csv_column_limit",
        "import_csv_empty_header", "import_record_limit"}) {
    if (e == code) return true;
  }
  for (std::string_view prefix : {"import_csv_duplicate_header:", "import_field_too_large:"}) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024 || size == 0) return 0;
  // The first byte picks the source; the rest is the text.
  const auto source = static_cast<q::ImportSourceFormat::Variant>(data[0] % 11);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto table = q::read_import_csv(text);
  if (!table) {
    check(known_error(table.error()), "the CSV reader answered an unknown error");
  } else {
    check(!table->headers.empty() && table->headers.size() <= q::kImportCsvMaxColumns,
          "header count out of bounds");
    for (const auto& row : table->rows) {
      check(row.size() == table->headers.size(), "a row without one value per header");
    }
    check(q::count_import_csv_records(text, q::kImportMaxRecords) == table->rows.size(),
          "the record count disagrees with the read");
    for (const auto& issue : table->issues) {
      check(issue.code == "extra_columns" && !issue.blocking && issue.row >= 2 &&
                issue.row <= table->rows.size() + 1,
            "an issue out of place");
    }
  }

  if (source == q::ImportSourceFormat::bitwarden_json ||
      source == q::ImportSourceFormat::keepass_xml) {
    return 0;
  }
  auto parsed = q::parse_import_source(source, text);
  check(static_cast<bool>(parsed) == static_cast<bool>(table),
        "the source parser and the reader disagree");
  if (!parsed) {
    check(parsed.error() == table.error(), "the source parser changed the reader's error");
    return 0;
  }
  check(parsed->records.size() == table->rows.size(), "a row without its record");
  check(parsed->source_fields == table->headers, "source fields are not the headers");
  const std::string_view label = q::ImportSourceFormat(source).display_name();
  for (std::size_t i = 0; i < parsed->records.size(); ++i) {
    const auto& record = parsed->records[i];
    check(record.source_label == label, "a record without its source's label");
    // The generic reader keeps the custom-fields cell out of the raw fields: it
    // holds secrets and is read as the record's fields instead.
    const bool held_back = source == q::ImportSourceFormat::generic_csv &&
                           table->rows[i].contains("custom_fields_json");
    // A Bitwarden secure note's text becomes its content, and leaves the raw
    // fields so that no mapping copies it back in clear.
    const bool note_moved =
        source == q::ImportSourceFormat::bitwarden_csv && record.source_type == "note" &&
        record.vault_fields.contains("content") && table->rows[i].contains("notes") &&
        !record.raw_fields.contains("notes");
    check(record.raw_fields.size() + (held_back ? 1 : 0) + (note_moved ? 1 : 0) ==
              table->rows[i].size(),
          "raw fields are not the whole row");
    check(!held_back || !record.raw_fields.contains("custom_fields_json"),
          "the custom-fields cell kept whole");
    for (const auto& tag : record.tags) check(!tag.empty(), "an empty tag");
  }
  return 0;
}

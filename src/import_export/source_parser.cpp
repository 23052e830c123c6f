/*
 * Turns import text into records of one shape, either by passing the whole text to the JSON or XML
 * reader or by mapping CSV rows one at a time. On the CSV path the reader is given the lists for
 * header names and issues, and a callback that maps a row, labels it and appends the record.
 * Unknown columns are worked out after reading, because they depend on the header list.
 * parse_csv_source runs this over a whole text, while ImportCsvSourceParser runs it over pieces
 * that are fed in order and then taken once.
 */
#include "import_export/source_parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "import_export/adapters.h"
#include "import_export/csv_support.h"
#include "import_export/keepass_xml.h"

namespace quillmar {
namespace {

// The CSV columns that count as known.
constexpr std::array<std::string_view, 27> kStandardImportColumns = {"name",
                                                                     "title",
                                                                     "url",
                                                                     "uri",
                                                                     "login_uri",
                                                                     "username",
                                                                     "login_username",
                                                                     "password",
                                                                     "login_password",
                                                                     "notes",
                                                                     "extra",
                                                                     "folder",
                                                                     "group",
                                                                     "grouping",
                                                                     "tags",
                                                                     "favorite",
                                                                     "fav",
                                                                     "totp",
                                                                     "login_totp",
                                                                     "otpauth",
                                                                     "type",
                                                                     "id",
                                                                     "guid",
                                                                     "created",
                                                                     "created_at",
                                                                     "updated",
                                                                     "updated_at"};

// A blank title takes the URL when that is not blank, else the username.
void title_fallback(NormalizedImportRecord& record) {
  if (!is_blank(record.title)) return;
  // A blank URL and the username "ann" give the title "ann". When both are blank the title stays
  // blank too, so a record can still end up without one.
  record.title = is_blank(record.url) ? record.username : record.url;
}

// Compares exact bytes, so a header held as "Title" counts as unknown while "title" does not. It
// appends, so it must run once per result or the names are listed twice.
void add_unknown_fields(ParsedImportSource& out) {
  for (const auto& header : out.source_fields) {
    if (std::find(kStandardImportColumns.begin(), kStandardImportColumns.end(), header) ==
        kStandardImportColumns.end()) {
      out.unknown_fields.push_back(header);
    }
  }
}

// The mapped record of one row, with its label and title fallback.
void add_record(ParsedImportSource& out, const ImportRowMapper& mapper, ImportSourceFormat source,
                const ImportFieldMap& row) {
  NormalizedImportRecord record = mapper(row);
  record.source_label = source.display_name();
  title_fallback(record);
  out.records.push_back(std::move(record));
}

// Expects a source for which is_csv_source() holds, since the default branch looks up a column
// table for whatever else it gets. The lambda captures the table by value because it outlives this
// call.
ImportRowMapper mapper_of(ImportSourceFormat source) {
  switch (source) {
    case ImportSourceFormat::bitwarden_csv:
      return &map_bitwarden_csv_row;
    case ImportSourceFormat::generic_csv:
      return &map_generic_csv_row;
    default: {
      const auto table = import_column_table(source);
      return [table](const ImportFieldMap& row) { return map_csv_row(row, table); };
    }
  }
}

}  // namespace

Result<ParsedImportSource> parse_csv_source(std::string_view text, ImportSourceFormat source,
                                            const ImportRowMapper& mapper) {
  ParsedImportSource out;
  // Sized before mapping, so the list never moves its records while growing.
  out.records.reserve(count_import_csv_records(text, kImportMaxRecords));
  auto read = read_import_csv_rows(
      text, out.source_fields, out.issues,
      [&](const ImportFieldMap& row) { add_record(out, mapper, source, row); });
  if (!read) return Err{std::move(read).error()};
  // Has to follow the read, which is what fills source_fields.
  add_unknown_fields(out);
  return out;
}

// A new format counts as CSV unless it is excluded here, in step with the default branch of
// parse_import_source. A new whole-text format needs a change in both.
bool is_csv_source(ImportSourceFormat source) {
  return source != ImportSourceFormat::bitwarden_json && source != ImportSourceFormat::keepass_xml;
}

// The row callback keeps `this`, so the parser must stay at one address, and the deleted copies
// see to that. out_ is declared before reader_, so it exists when the reader is given its lists
// and is destroyed after the reader.
ImportCsvSourceParser::ImportCsvSourceParser(ImportSourceFormat source)
    : source_(source),
      mapper_(mapper_of(source)),
      reader_(std::make_unique<ImportCsvReader>(
          out_.source_fields, out_.issues,
          [this](const ImportFieldMap& row) { add_record(out_, mapper_, source_, row); })) {}

// Defined here because the header only declares ImportCsvReader, and unique_ptr needs the complete
// type to delete it.
ImportCsvSourceParser::~ImportCsvSourceParser() = default;

Status ImportCsvSourceParser::feed(std::string_view piece, bool last) {
  return reader_->feed(piece, last);
}

ParsedImportSource ImportCsvSourceParser::take() {
  add_unknown_fields(out_);
  // Leaves out_ moved from, so neither feed() nor take() may follow.
  return std::move(out_);
}

// Only the default branch passes through add_record, so the label and the title fallback are not
// applied here to what the two whole-text readers return.
Result<ParsedImportSource> parse_import_source(ImportSourceFormat source, std::string_view text) {
  switch (source) {
    case ImportSourceFormat::bitwarden_json:
      return read_bitwarden_json(text);
    case ImportSourceFormat::keepass_xml:
      return read_keepass_xml(text);
    default:
      return parse_csv_source(text, source, mapper_of(source));
  }
}

}  // namespace quillmar

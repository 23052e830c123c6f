// One hand-written export per format under tests/data/import, read by the
// source dispatch and compared with its golden rendering (<file>.golden).
// QUILLMAR_UPDATE_GOLDEN=1 rewrites the golden files from the readers' output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json/writer.h"
#include "import_export/source_parser.h"

namespace quillmar {
namespace {

const std::filesystem::path kDir = std::filesystem::path(QUILLMAR_TEST_DATA_DIR) / "import";

std::string as_json(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + as_json(items[i]);
  return out + "]";
}

std::string map(const ImportFieldMap& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    out += (first ? "" : ", ") + as_json(k) + ": " + as_json(v);
    first = false;
  }
  return out + "}";
}

std::string render(const ParsedImportSource& parsed) {
  std::ostringstream out;
  out << "source_fields: " << list(parsed.source_fields) << "\n";
  out << "unknown_fields: " << list(parsed.unknown_fields) << "\n";
  for (const auto& [name, placed] : parsed.placed_fields) {
    out << "placed: " << as_json(name) << " as " << as_json(placed.label)
        << (placed.secret ? " secret" : "") << "\n";
  }
  for (const auto& issue : parsed.issues) {
    out << "issue: row " << issue.row << " " << issue.code << " " << as_json(issue.message)
        << (issue.blocking ? " blocking" : "") << "\n";
  }
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    const auto& r = parsed.records[i];
    out << "record " << i << "\n"
        << "  source_label: " << as_json(r.source_label) << "\n"
        << "  source_id: " << as_json(r.source_id) << "\n"
        << "  source_type: " << as_json(r.source_type) << "\n"
        << "  title: " << as_json(r.title) << "\n"
        << "  username: " << as_json(r.username) << "\n"
        << "  password: " << as_json(r.password) << "\n"
        << "  url: " << as_json(r.url) << "\n"
        << "  notes: " << as_json(r.notes) << "\n"
        << "  folder: " << as_json(r.folder) << "\n"
        << "  tags: " << list(r.tags) << "\n"
        << "  totp: " << as_json(r.totp) << "\n"
        << "  created_at: " << as_json(r.created_at) << "\n"
        << "  updated_at: " << as_json(r.updated_at) << "\n"
        << "  remaining_fields: " << map(r.remaining_fields) << "\n"
        << "  raw_fields: " << map(r.raw_fields) << "\n"
        << "  favorite: " << (r.favorite ? "true" : "false") << "\n";
    if (!r.secret_fields.empty()) out << "  secret_fields: " << list(r.secret_fields) << "\n";
    // Only the vault's own export and the readers that place a value themselves fill these.
    if (!r.template_name.empty()) out << "  template_name: " << as_json(r.template_name) << "\n";
    if (!r.category_name.empty()) out << "  category_name: " << as_json(r.category_name) << "\n";
    if (!r.vault_fields.empty()) out << "  vault_fields: " << map(r.vault_fields) << "\n";
  }
  return out.str();
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Fixture {
  ImportSourceFormat source;
  std::string file;
  std::string golden;
};

class ImportFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(ImportFixtures, MatchGolden) {
  const auto& f = GetParam();
  const std::string text = read(kDir / f.file);
  ASSERT_FALSE(text.empty()) << f.file;
  auto parsed = parse_import_source(f.source, text);
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string got = render(*parsed);
  const auto golden = kDir / f.golden;
  if (const char* update = std::getenv("QUILLMAR_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, read(golden)) << f.golden;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImportFixtures,
    ::testing::Values(
        Fixture{ImportSourceFormat::chrome_csv, "chrome.csv", "chrome.golden"},
        Fixture{ImportSourceFormat::edge_csv, "chrome.csv", "edge.golden"},
        Fixture{ImportSourceFormat::firefox_csv, "firefox.csv", "firefox.golden"},
        Fixture{ImportSourceFormat::safari_csv, "safari.csv", "safari.golden"},
        Fixture{ImportSourceFormat::bitwarden_json, "bitwarden.json", "bitwarden_json.golden"},
        Fixture{ImportSourceFormat::bitwarden_csv, "bitwarden.csv", "bitwarden_csv.golden"},
        Fixture{ImportSourceFormat::one_password_csv, "one_password.csv", "one_password.golden"},
        Fixture{ImportSourceFormat::lastpass_csv, "lastpass.csv", "lastpass.golden"},
        Fixture{ImportSourceFormat::keepass_csv, "keepass.csv", "keepass_csv.golden"},
        Fixture{ImportSourceFormat::keepass_xml, "keepass.xml", "keepass_xml.golden"},
        Fixture{ImportSourceFormat::generic_csv, "generic.csv", "generic.golden"}),
    [](const auto& info) {
      std::string name = info.param.golden.substr(0, info.param.golden.find('.'));
      return name;
    });

}  // namespace
}  // namespace quillmar

/*
 * Translates source formats between enum, wire name and label through one table, writes issues as
 * JSON, wipes secrets and finds the records that blocking issues rule out. A command argument,
 * whether string or object, ends in the same exact name match, whose failure lists the accepted
 * names. Record wiping zeroes single fields and passes the maps to the shared map wipe.
 */
#include "import_export/model.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/json/writer.h"
#include "common/secret.h"

namespace quillmar {
namespace {

struct FormatNames {
  std::string_view wire;
  std::string_view display;
};

// Indexed by the Variant's number, so rows must stay in the enum's order. A missing row would
// still compile and leave empty names at the end.
constexpr std::array<FormatNames, ImportSourceFormat::kCount> kFormats = {{
    {"chrome_csv", "Chrome CSV"},
    {"edge_csv", "Microsoft Edge CSV"},
    {"firefox_csv", "Firefox CSV"},
    {"safari_csv", "Safari CSV"},
    {"bitwarden_json", "Bitwarden JSON"},
    {"bitwarden_csv", "Bitwarden CSV"},
    {"one_password_csv", "1Password CSV"},
    {"lastpass_csv", "LastPass CSV"},
    {"keepass_csv", "KeePass CSV"},
    {"keepass_xml", "KeePass XML"},
    {"generic_csv", "通用 CSV"},
}};

std::string unknown_variant(std::string_view name) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i) message += ", ";
    message += fmt::format("`{}`", kFormats[i].wire);
  }
  return message;
}

}  // namespace

void wipe_values(ImportFieldMap& map) noexcept {
  for (auto& [key, value] : map) wipe(value);
}

std::string_view ImportSourceFormat::wire_name() const {
  return kFormats[static_cast<std::size_t>(variant)].wire;
}

std::string_view ImportSourceFormat::display_name() const {
  return kFormats[static_cast<std::size_t>(variant)].display;
}

// The row index is the variant's value; the match is by exact bytes, so "Chrome_CSV" fails.
Result<ImportSourceFormat> ImportSourceFormat::match_json_variant(std::string_view name) {
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (kFormats[i].wire == name) return ImportSourceFormat(static_cast<Variant>(i));
  }
  return fail(unknown_variant(name));
}

Result<ImportSourceFormat> ImportSourceFormat::from_command_arg(const json::Value& value) {
  if (value.is_string()) return match_json_variant(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Both "edge_csv" and {"edge_csv": null} are accepted. The size test must come first, as an
    // empty object has no first member to read. An unknown name is reported before a value that is
    // not null.
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto member = value.begin();
    auto format = match_json_variant(member.key());
    if (!format) return format;
    if (!member.value().is_null()) return fail(json::invalid_type(member.value(), "unit"));
    return format;
  }
  return fail(json::invalid_type(value, "string or map"));
}

void write_import_issue(std::string& out, const ImportIssue& issue) {
  out += "{\"row\":";
  out += std::to_string(issue.row);
  out += ",\"code\":";
  json::write_string(out, issue.code);
  out += ",\"message\":";
  json::write_string(out, issue.message);
  out += issue.blocking ? ",\"blocking\":true}" : ",\"blocking\":false}";
}

// Runs in the destructor, so it must not throw. Copies own their strings, and each wipes its own
// when destroyed.
void NormalizedImportRecord::wipe_secrets() noexcept {
  wipe(username);
  wipe(password);
  wipe(notes);
  wipe(totp);
  wipe_values(remaining_fields);
  wipe_values(raw_fields);
  wipe_values(vault_fields);
}

std::vector<std::size_t> invalid_record_positions(const std::vector<ImportIssue>& issues,
                                                  std::size_t record_count) {
  std::set<std::size_t> positions;
  for (const auto& issue : issues) {
    // Row 0 is ruled out before the subtraction, which would wrap. With 5 records, blocking rows
    // 3, 1, 3 and 9 give positions 0 and 2: the set sorts and merges, and row 9 is past the end.
    if (issue.blocking && issue.row > 0 && issue.row - 1 < record_count) {
      positions.insert(issue.row - 1);
    }
  }
  return {positions.begin(), positions.end()};
}

}  // namespace quillmar

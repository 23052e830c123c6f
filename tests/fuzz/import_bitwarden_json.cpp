// The Bitwarden JSON reader on any text: it answers records or one of its
// four codes, one record per element of "items", never more than the record
// limit, every field it fills listed with its place, and every item of a kind
// it does not know listed as not imported.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "fuzz_check.h"
#include "import_export/adapters.h"

using quillmar::fuzz::check;
namespace q = quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = q::read_bitwarden_json(text);
  auto tree = q::json::parse(text);
  if (!parsed) {
    const std::string& e = parsed.error();
    check(e == "import_json_invalid" || e == "import_bitwarden_items_missing" ||
              e == "import_record_limit" || e == "import_field_too_large",
          "an unknown error");
    check((e == "import_json_invalid") == !tree, "JSON validity judged differently");
    return 0;
  }
  check(static_cast<bool>(tree), "records from text that is not JSON");
  const auto& items = tree->at("items");
  check(items.is_array() && parsed->records.size() == items.size(),
        "not one record per element of items");
  check(parsed->unknown_fields.empty(), "a field the reader reads listed as unknown");
  check(parsed->placed_fields.size() == parsed->source_fields.size(),
        "a listed field without its place, or a place not listed");
  for (const auto& name : parsed->source_fields) {
    check(parsed->placed_fields.contains(name), "a listed field without its place");
  }
  for (const auto& issue : parsed->issues) {
    check(issue.row >= 1 && issue.row <= parsed->records.size(), "an issue that names no item");
  }
  for (std::size_t i = 0; i < parsed->records.size(); ++i) {
    const auto& record = parsed->records[i];
    check(record.source_label == "Bitwarden JSON", "a record without its label");
    check(record.tags.empty(), "tags Bitwarden JSON never fills");
    // An item of a kind the reader does not know is listed as not imported.
    if (record.source_type.empty()) {
      bool listed = false;
      for (const auto& issue : parsed->issues) listed |= issue.blocking && issue.row == i + 1;
      check(listed, "an item of an unknown kind dropped unseen");
    }
    for (const auto& [name, value] : record.raw_fields) {
      check(parsed->placed_fields.contains(name), "a sampled field the preview does not list");
    }
    for (const auto& name : record.secret_fields) {
      check(record.remaining_fields.contains(name) || record.vault_fields.contains(name),
            "a secret name without its value");
    }
  }
  return 0;
}

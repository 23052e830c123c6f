// The Bitwarden JSON reader on any text: it answers records or one of its
// four codes, one record per element of "items", and never more than the
// record limit.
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
  check(parsed->source_fields.size() == 1 && parsed->unknown_fields.size() == 1,
        "fixed field lists changed");
  for (const auto& record : parsed->records) {
    check(record.source_label == "Bitwarden JSON", "a record without its label");
    check(!record.source_type.empty(), "a record without a type");
    check(record.raw_fields.empty() && record.tags.empty(), "fields Bitwarden JSON never fills");
  }
  return 0;
}

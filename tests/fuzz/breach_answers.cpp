// The breach services' answers: the range body's validation and matching,
// the account range array and the breach descriptions. The first byte picks
// the reader, the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "password_health/breach/range_provider.h"
#include "password_health/exposure/account_provider.h"

using quillmar::fuzz::check;

namespace {

// 35 hex digits; range_body also tries the last 34 of them, which must match no line.
constexpr std::string_view kRangeSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";
constexpr std::string_view kAccountSuffix = "0123456789ABCDEF0123456789ABCDEF01";

// Counts an unfinished last line too: "a\nb" gives 2, "a\n" gives 1 and an empty body 0.
std::size_t line_count(std::string_view body) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < body.size(); ++lines) {
    const auto end = body.find('\n', at);
    if (end == std::string_view::npos) return lines + 1;
    at = end + 1;
  }
  return lines;
}

void range_body(std::string_view body) {
  const bool valid = quillmar::validate_range_body(body);
  // An invalid body may give a count or none; only the pairing with a valid one is checked.
  const auto count = quillmar::match_count(body, kRangeSuffix);
  // Within the validated lines a valid body always gives a count.
  if (valid && line_count(body) <= quillmar::kMaxValidatedRangeLines) {
    check(count.has_value(), "a validated range body fails matching");
  }
  check(quillmar::match_count(body, kRangeSuffix.substr(1)).value_or(0) == 0,
        "a short suffix matched a line");
}

// A refused body is a correct outcome, so the checks apply only to accepted ones.
void account_range(std::string_view body) {
  auto names = quillmar::match_account_range(body, kAccountSuffix);
  if (!names) return;
  for (std::size_t i = 0; i < names->size(); ++i) {
    check(quillmar::is_plain_breach_name((*names)[i]), "a breach name that is not plain");
    // Strictly less covers both rules at once, since equal neighbours fail it.
    if (i > 0) check((*names)[i - 1] < (*names)[i], "breach names not sorted and unique");
  }
}

void description(std::string_view body) {
  auto parsed = quillmar::parse_metadata(body, "v");
  if (!parsed) return;
  // The name must have 1 to 120 bytes.
  check(!parsed->name.empty() && parsed->name.size() <= 120, "a description name out of bounds");
  check(parsed->data_classes.size() <= 200, "too many data classes");
  // Only the ASCII capitals are ruled out; other bytes pass this check.
  for (char c : parsed->domain) check(c < 'A' || c > 'Z', "a domain with capitals");
  check(parsed->provider_version == "v", "the provider tag not kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An input of one byte gives an empty body, which still goes to the chosen reader.
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder lets printable bytes select too: '0' is 48 and picks the range body, '1' the
  // account range, '2' the description.
  switch (data[0] % 3) {
    case 0:
      range_body(body);
      break;
    case 1:
      account_range(body);
      break;
    default:
      description(body);
      break;
  }
  return 0;
}

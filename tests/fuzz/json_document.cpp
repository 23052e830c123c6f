// The stored-JSON engine on a whole vault document: the text and byte readers
// agree on success and error, and what is read writes out to a text that reads back equal and
// writes out the same again. Generic value trees get the same round trip.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "document/vault_data.h"
#include "fuzz_check.h"

using quillmar::VaultData;
using quillmar::fuzz::check;
namespace json = quillmar::json;

namespace {

// Bigger inputs only slow the search; a document's structure fits well inside.
constexpr std::size_t kMaxInput = 64 * 1024;

void document_round_trip(std::string_view input) {
  auto from_text = json::read_whole_text<VaultData>(input);
  auto from_bytes = json::read_whole_bytes<VaultData>(input);
  check(static_cast<bool>(from_text) == static_cast<bool>(from_bytes),
        "text and byte readers disagree on success");
  if (!from_text) {
    check(from_text.error() == from_bytes.error(), "text and byte readers disagree on the error");
    return;
  }
  // The documents themselves may differ: a missing id or time is filled in
  // fresh on each read.

  std::string written;
  from_text->write_json(written);
  auto again = json::read_whole_text<VaultData>(written);
  check(static_cast<bool>(again), "a written document does not read back");
  check(*again == *from_text, "a written document reads back different");
  std::string rewritten;
  again->write_json(rewritten);
  check(rewritten == written, "a document writes out differently the second time");

  // The tree form of the same text reads the same document when the text has
  // no repeated key (the tree keeps the last one; the reader refuses).
  auto tree = json::parse(written);
  check(static_cast<bool>(tree), "a written document does not parse as a tree");
  auto from_tree = VaultData::from_json_value(std::move(*tree));
  check(static_cast<bool>(from_tree), "a written document does not read from its tree");
  check(*from_tree == *again, "the tree reader reads a different document");
}

void value_round_trip(std::string_view input) {
  auto value = json::parse(input);
  if (!value) return;
  const std::string text = json::to_text(*value);
  auto again = json::parse(text);
  check(static_cast<bool>(again), "a written value does not parse");
  check(*again == *value, "a written value parses different");
  check(json::to_text(*again) == text, "a value writes out differently the second time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  document_round_trip(input);
  value_round_trip(input);
  return 0;
}

// The recycle bin's purge over any document and any clock: it never crashes,
// keeps the entries it leaves in their order and unchanged, leaves a "record"
// tombstone for every record it removes, and a second purge at the same
// moment removes nothing more. The first eight bytes pick the clock (within
// about a century from 2000), the rest is the document's JSON.
#include "sync_merge/recycle_purge.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/time.h"
#include "document/vault_data.h"
#include "fuzz_check.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

std::string written(const RecycleBinEntry& entry) {
  std::string out;
  entry.write_json(out);
  return out;
}

bool has_record_tombstone(const VaultData& data, std::string_view id) {
  for (const SyncTombstone& t : data.sync_tombstones) {
    if (t.kind == "record" && t.id == id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput || size < 8) return -1;
  std::uint64_t pick = 0;
  std::memcpy(&pick, data, sizeof pick);
  const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto read = json::read_whole_text<VaultData>(text);
  if (!read) return 0;
  VaultData document = std::move(*read);

  // 2000-01-01 plus up to about 107 years, in seconds.
  constexpr std::int64_t kFrom = 946684800;
  const auto seconds = kFrom + static_cast<std::int64_t>(pick % (std::uint64_t{1} << 32)) * 4 / 5;
  TestClock clock(TimePoint{std::chrono::seconds{seconds}});
  ScopedClock scoped(clock);
  const std::string replica = (pick >> 40) % 2 == 0 ? "replica-a" : "";

  std::vector<std::string> before;
  for (const RecycleBinEntry& entry : document.recycle_bin) before.push_back(written(entry));
  const std::vector<RecycleBinEntry> entries = document.recycle_bin;
  purge_expired_recycle_bin(document, replica);

  // What stays is what was there, in order, each entry as it was.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept < document.recycle_bin.size() && written(document.recycle_bin[kept]) == before[i]) {
      ++kept;
      continue;
    }
    if (!entries[i].record.id.empty()) {
      check(has_record_tombstone(document, entries[i].record.id),
            "a purged record has no tombstone");
    }
  }
  check(kept == document.recycle_bin.size(), "the purge changed or reordered an entry it kept");

  std::string once;
  document.write_json(once);
  purge_expired_recycle_bin(document, replica);
  std::string twice;
  document.write_json(twice);
  check(once == twice, "a second purge at the same moment changed the document");
  return 0;
}

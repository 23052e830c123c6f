// A peer's vault document through both merges: the folder's two-way merge
// with this device's document (on either side) and the hosted three-way
// merge with the peer as the remote side, against this device's base. The
// first byte picks the rekey flag of the hosted merge, the rest is the
// document's JSON. Every merged document must write out and read back.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apple_sync/document_merge.h"
#include "common/json/reader.h"
#include "document/vault_data.h"
#include "fuzz_check.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

struct Device {
  VaultData base;
  VaultData local;
};

// This device: a base it synced, and its document after stamped edits of a
// record, a setting and the recycle bin since then.
const Device& device() {
  static const Device d = [] {
    Device made;
    VaultData& base = made.base;
    base = VaultData::make_default();
    base.vault_id = "fuzz-vault";
    base.categories.resize(2);
    base.templates.resize(1);
    for (const char* id : {"r1", "r2", "r3"}) {
      Record r;
      r.id = id;
      r.title = id;
      r.category_id = base.categories[0].id;
      r.template_id = base.templates[0].id;
      r.fields = {{"username", "u"}, {"password", "p"}};
      base.records.push_back(r);
    }
    normalize_vault(base);
    stamp_vault_changes(VaultData{}, base, "replica-base");
    made.local = base;
    VaultData& local = made.local;
    local.records[0].fields["password"] = "changed here";
    local.app_lock = {true, "hash"};
    local.notification_settings.telegram_enabled = true;
    local.recycle_bin.push_back(RecycleBinEntry{.id = local.records[2].id,
                                                .record = local.records[2],
                                                .deleted_at = "2026-01-01T00:00:00.5Z",
                                                .purge_at = "2026-02-01T00:00:00Z"});
    local.records.pop_back();
    stamp_vault_changes(base, local, "replica-local");
    return made;
  }();
  return d;
}

void check_round_trip(const VaultData& merged, std::string_view what) {
  std::string written;
  merged.write_json(written);
  auto again = json::read_whole_text<VaultData>(written);
  check(static_cast<bool>(again), what);
  check(*again == merged, what);
}

// The hosted merge's metadata is the merge of both sides', except where a
// side's value lost: there the stamp describing the dropped value goes and
// the winner's own stamp, or none, stands. No stamp is made up.
void check_hosted_metadata(const SyncMetadata& merged, const SyncMetadata& local,
                           const SyncMetadata& remote) {
  auto both = merge_sync_metadata(local, remote);
  check(static_cast<bool>(both), "the hosted merge took metadata that does not merge");
  SyncMetadata header = merged;
  header.field_versions = both->field_versions;
  header.tombstones = both->tombstones;
  check(header == *both, "the hosted merge's epoch or counter is not the merge of both sides'");
  const auto stamps_from_a_side = [&](StampMap SyncMetadata::*map) {
    const StampMap& got = merged.*map;
    for (const auto& entry : got) {
      const auto side_has = [&](const SyncMetadata& side) {
        auto it = (side.*map).find(entry.first);
        return it != (side.*map).end() && it->second == entry.second;
      };
      check(side_has(local) || side_has(remote),
            "the hosted merge holds a stamp neither side had there");
    }
  };
  stamps_from_a_side(&SyncMetadata::field_versions);
  stamps_from_a_side(&SyncMetadata::tombstones);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const bool rekey = data[0] & 1;
  auto peer = json::read_whole_text<VaultData>(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!peer) return 0;
  // Both roads normalise what they open.
  normalize_vault(*peer);
  const Device& d = device();

  if (auto merged = merge_vault_documents(d.local, *peer)) {
    check_round_trip(*merged, "a folder merge does not read back");
  }
  if (auto merged = merge_vault_documents(*peer, d.local)) {
    check_round_trip(*merged, "a folder merge with the peer as local does not read back");
  }

  auto hosted =
      merge_sync_documents(d.base, WipingVaultData(d.local), WipingVaultData(*peer), rekey);
  if (hosted && *hosted) {
    const VaultData& merged = **hosted;
    check_round_trip(merged, "a hosted merge does not read back");
    check_hosted_metadata(merged.sync_metadata, d.local.sync_metadata, peer->sync_metadata);
  }
  return 0;
}

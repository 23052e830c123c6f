#include "vault/page_changes.h"

#include <algorithm>
#include <unordered_set>

#include "common/json/writer.h"
#include "vault/record_usage.h"
#include "vault/record_view_commands.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

struct Chain {
  bool whole = false;
  std::unordered_set<std::string> record_ids;
};

// The records touched from `since` to the current marker, or whole when the
// noted steps do not lead there.
Chain follow(const UnlockedVault& vault, std::uint64_t since) {
  Chain chain;
  std::uint64_t at = since;
  for (const PageChangeStep& step : vault.page_changes.steps) {
    if (step.to <= at) continue;  // markers only grow: held already
    if (step.from != at || step.all_records) {
      chain.whole = true;
      return chain;
    }
    chain.record_ids.insert(step.record_ids.begin(), step.record_ids.end());
    at = step.to;
  }
  chain.whole = at != vault.change_marker;
  return chain;
}

void write_tail(std::string& out, std::uint64_t revision, bool full,
                const std::vector<std::string>& removed) {
  // The view is one object: its closing brace makes room for the added keys.
  out.pop_back();
  out += ',';
  json::write_key(out, "revision");
  json::write_uint(out, revision);
  out += ',';
  json::write_key(out, "full");
  json::write_bool(out, full);
  out += ',';
  json::write_key(out, "removed_record_ids");
  out += '[';
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, removed[i]);
  }
  out += "]}";
}

}  // namespace

void note_whole_view(UnlockedVault& vault) {
  vault.page_changes.whole_view_at = vault.change_marker;
  vault.page_changes.steps.clear();
}

void note_page_change(UnlockedVault& vault, std::uint64_t before,
                      const std::vector<std::string>* record_ids) {
  if (vault.change_marker == before) return;
  auto& steps = vault.page_changes.steps;
  if (steps.size() >= kPageChangeStepsKept) steps.erase(steps.begin());
  PageChangeStep step{before, vault.change_marker, record_ids == nullptr, {}};
  if (record_ids) step.record_ids = *record_ids;
  steps.push_back(std::move(step));
}

Status write_vault_changes(SessionSlot& slot, std::optional<std::uint64_t> since,
                           std::string& out) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  const std::uint64_t revision = vault.change_marker;
  const Chain chain = follow(vault, since.value_or(vault.page_changes.whole_view_at));
  if (chain.whole) {
    if (auto s = write_vault_data(slot, out); !s) return s;
    write_tail(out, revision, true, {});
    return {};
  }
  const VaultData& data = vault.data;
  std::vector<std::size_t> live;
  std::unordered_set<std::string> found;
  if (!chain.record_ids.empty()) {
    for (std::size_t i = 0; i < data.records.size(); ++i) {
      if (chain.record_ids.contains(data.records[i].id)) {
        live.push_back(i);
        found.insert(data.records[i].id);
      }
    }
  }
  std::vector<std::string> removed;
  for (const std::string& id : chain.record_ids) {
    if (!found.contains(id)) removed.push_back(id);
  }
  std::sort(removed.begin(), removed.end());
  const auto usage = load_record_usage(data.vault_id);
  const RecordViewCounts* counts = usage && *usage ? &(*usage)->view_counts : nullptr;
  // Room for the whole view (pages never written take no memory): a text
  // that outgrows its buffer leaves the old one unwiped.
  const std::size_t sealed =
      std::max(vault.vault_file.data_ciphertext.size(), vault.vault_file.ciphertext.size());
  out.reserve(out.size() + sealed / 4 * 3 + 4096);
  write_masked_vault_part(out, data, live, counts);
  write_tail(out, revision, false, removed);
  // The page now holds this revision; what led here is no longer needed.
  vault.page_changes.steps.clear();
  return {};
}

}  // namespace quillmar

/*
 * Counts record openings per vault in a secure store item of its own, keyed by the vault id. An
 * increment copies the vault id and a masked record out of the locked session, then loads the
 * stored counts, raises one and writes the whole state back. The vault document is only read: its
 * count serves as the starting point for a record the item does not list yet.
 */
#include "vault/record_usage.h"

#include <limits>

#include "common/json/codec.h"
#include "common/text.h"
#include "platform/secure_store_json.h"
#include "vault/lookup.h"

namespace quillmar::json {

template <>
struct Describe<LocalRecordUsageState> {
  using T = LocalRecordUsageState;
  static constexpr std::string_view name = "struct LocalRecordUsageState";
  static constexpr auto fields =
      std::make_tuple(field("vault_id", &T::vault_id), field("view_counts", &T::view_counts));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

Err<std::string> usage_store_failed() { return fail(std::string(kRecordUsageStoreFailed)); }

}  // namespace

SecretString record_usage_json(const LocalRecordUsageState& state) {
  std::size_t room = secret_json_room(64, {state.vault_id});
  for (const auto& counted : state.view_counts) room += secret_json_room(24, {counted.first});
  return write_secret_json(room, [&state](std::string& out) { json::write_struct(out, state); });
}

Result<std::optional<LocalRecordUsageState>> load_record_usage(std::string_view vault_id) {
  if (is_blank(vault_id)) return std::optional<LocalRecordUsageState>();
  auto stored = read_secret_json_item<LocalRecordUsageState>(
      secure_store_key(kRecordUsagePrefix, vault_id),
      [](json::Reader& reader) -> Result<LocalRecordUsageState> {
        LocalRecordUsageState state;
        if (auto s = json::read_struct(reader, state); !s) return Err{std::move(s).error()};
        return state;
      });
  if (!stored) return usage_store_failed();
  // An item filed under this vault's key but naming another vault is an error, not an empty state,
  // so an increment stops here instead of overwriting it.
  if (*stored && (*stored)->vault_id != vault_id) return usage_store_failed();
  return std::move(*stored);
}

Result<Record> increment_record_view_count(Guarded<SessionSlot>& session,
                                           std::string_view record_id) {
  std::string vault_id;
  Record masked;
  {
    auto slot = session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = visible_session(**slot);
    if (!open) return Err{std::move(open).error()};
    const VaultData& data = (*open)->data;
    const Record* record = find_by_id(data.records, record_id);
    if (!record) return fail("记录不存在");
    vault_id = data.vault_id;
    // The record pointer leads into the session's data, so the copies must be made before the lock
    // is released.
    masked = mask_record_secrets(data.templates, *record);
  }
  // The masked copy still carries the document's count.
  const std::uint64_t document_count = masked.view_count;
  if (is_blank(vault_id) || is_blank(record_id)) return usage_store_failed();
  auto loaded = load_record_usage(vault_id);
  if (!loaded) return Err{std::move(loaded).error()};
  LocalRecordUsageState state = *loaded ? std::move(**loaded) : LocalRecordUsageState{vault_id, {}};
  const auto found = state.view_counts.find(std::string(record_id));
  // With a document count of 7 and no stored entry, 8 is stored; the next call starts from that 8,
  // whatever the document then says.
  const std::uint64_t base = found != state.view_counts.end() ? found->second : document_count;
  // At the largest value the count stays put rather than wrapping to 0.
  const std::uint64_t count = base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
  state.view_counts.insert_or_assign(std::string(record_id), count);
  if (is_blank(state.vault_id)) return usage_store_failed();
  SecretString json = record_usage_json(state);
  // A failed write returns the error, so a count that was not stored is never shown.
  if (!store_secret_json_item(secure_store_key(kRecordUsagePrefix, state.vault_id), json)) {
    return usage_store_failed();
  }
  masked.view_count = count;
  return masked;
}

}  // namespace quillmar

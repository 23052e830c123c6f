#include "document/vault_data.h"

#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/codec_override.h"
#include "common/json/parallel_list.h"
#include "common/time.h"
#include "document/catalog.h"
#include "document/overriding_writers.h"

namespace quillmar {

VaultData VaultData::make_default() {
  VaultData data;
  data.vault_id = new_uuid_v4();
  data.created_at = now_rfc3339();
  data.updated_at = data.created_at;
  data.categories = default_categories();
  data.templates = system_templates();
  return data;
}

}  // namespace quillmar

namespace quillmar::json {

// Records are written with their id first.
struct RecordListCut {
  static constexpr std::string_view first_key = "id";
};

template <>
struct Describe<VaultData> {
  using T = VaultData;
  static constexpr std::string_view name = "struct VaultData";
  static constexpr auto fields = std::make_tuple(
      field("vault_data_version", &T::vault_data_version), field("vault_id", &T::vault_id),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("categories", &T::categories), field("projects", &T::projects),
      field("templates", &T::templates),
      field("deleted_system_template_types", &T::deleted_system_template_types),
      field_with<ParallelListCodec<Record, RecordListCut>>("records", &T::records),
      field("recycle_bin", &T::recycle_bin), field("drafts", &T::drafts),
      field("login_history", &T::login_history), field("reminders", &T::reminders),
      field("notification_settings", &T::notification_settings), field("app_lock", &T::app_lock),
      field("backup_settings", &T::backup_settings), field("server_sync", &T::server_sync),
      field("apple_sync", &T::apple_sync), field("sync_tombstones", &T::sync_tombstones),
      field("sync_metadata", &T::sync_metadata),
      field("ios_autofill_enabled", &T::ios_autofill_enabled),
      field("remote_unlock", &T::remote_unlock), field("password_health", &T::password_health),
      field("vault_version", &T::vault_version, omit_zero<std::uint32_t>));
  // Made only when a key is missing; then once for the whole document.
  static VaultData make_default() { return VaultData::make_default(); }
};

}  // namespace quillmar::json

namespace quillmar {
QUILLMAR_JSON_DEFINE_STORED_TYPE(VaultData)

void wipe_vault_data(VaultData& data) noexcept { json_wipe(data); }

void write_json_overriding(std::string& out, const VaultData& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}
}  // namespace quillmar

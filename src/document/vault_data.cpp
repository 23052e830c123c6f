#include "document/vault_data.h"

#include <exception>
#include <optional>

#include "common/ids.h"
#include "common/json/codec.h"
#include "common/json/codec_override.h"
#include "common/json/parallel_list.h"
#include "common/json/reader.h"
#include "common/side_task.h"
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

namespace {

// The document's sync_metadata read ahead from where its key was guessed
// to stand (read_vault_data_text). The guess counts only when the one pass
// reaches the member's value exactly there, in the same state of its reader;
// a wrong guess is dropped and the member read in the pass.
struct MetadataAhead {
  std::string_view input;
  std::size_t start = 0;
  Reader reader;
  SyncMetadata value;
  Status status;
  std::exception_ptr thrown;
  SideTask* task = nullptr;
  bool taken = false;

  void run() {
    try {
      status = Codec<SyncMetadata>::read(reader, value);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
};

// The read of the one document on this thread that reads ahead, if any.
thread_local MetadataAhead* metadata_ahead = nullptr;

struct MetadataAheadCodec : Codec<SyncMetadata> {
  using Codec<SyncMetadata>::read;

  static Status read(Reader& r, SyncMetadata& out) {
    MetadataAhead* ahead = metadata_ahead;
    metadata_ahead = nullptr;
    if (!ahead || r.input().data() != ahead->input.data() ||
        r.input().size() != ahead->input.size() || r.offset() != ahead->start) {
      return Codec<SyncMetadata>::read(r, out);
    }
    ahead->task->wait();
    if (ahead->thrown) std::rethrow_exception(ahead->thrown);
    if (!ahead->status) return std::move(ahead->status);
    out = std::move(ahead->value);
    ahead->taken = true;
    r = ahead->reader;
    return {};
  }
};

}  // namespace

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
      field_with<MetadataAheadCodec>("sync_metadata", &T::sync_metadata),
      field("ios_autofill_enabled", &T::ios_autofill_enabled),
      field("remote_unlock", &T::remote_unlock), field("password_health", &T::password_health),
      field("vault_version", &T::vault_version, omit_zero<std::uint32_t>));
  // Made only when a key is missing; then once for the whole document.
  static VaultData make_default() { return VaultData::make_default(); }
};

}  // namespace quillmar::json

namespace quillmar {
QUILLMAR_JSON_DEFINE_STORED_TYPE(VaultData)

Result<VaultData> read_vault_data_text(std::string_view text) {
  // Below this a thread costs more than it saves.
  constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  constexpr std::string_view kKey = "\"sync_metadata\":";
  const std::size_t key = text.size() < kMinBytes ? text.npos : text.rfind(kKey);
  json::Reader top(text);
  if (key == text.npos || !top.begin_object()) return json::read_whole_text<VaultData>(text);
  // The pass's reader at a member's value of the document's object, after
  // its key and colon.
  json::MetadataAhead ahead{text, key + kKey.size(), top.at_element(key + kKey.size())};
  {
    SideTask reading([&ahead] { ahead.run(); });
    ahead.task = &reading;
    json::metadata_ahead = &ahead;
    auto read = [&] {
      struct Done {
        ~Done() { json::metadata_ahead = nullptr; }
      } done;
      return json::read_whole_text<VaultData>(text);
    };
    auto data = read();
    reading.wait();
    if (!ahead.taken) json::Wiper<SyncMetadata>::wipe(ahead.value);
    return data;
  }
}

void wipe_vault_data(VaultData& data) noexcept { json_wipe(data); }

void write_json_overriding(std::string& out, const VaultData& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}
}  // namespace quillmar

#include "document/vault_data.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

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

// The large members after the records (the recycle bin, the reminders, the
// field stamps) read ahead, each on a thread of its own, from where their
// keys were guessed to stand (read_vault_data_text). A guess counts only when
// the one pass reaches the member's value exactly there, in the same state of
// its reader; a wrong guess is wiped and dropped, and the member read in the
// pass.
template <class T>
struct MemberAhead {
  std::string_view input;
  std::size_t start = 0;
  Reader reader;
  T value{};
  Status status;
  std::exception_ptr thrown;
  std::unique_ptr<SideTask> task;
  bool taken = false;

  MemberAhead(std::string_view text, std::size_t at, Reader from)
      : input(text), start(at), reader(from) {}
  void run() {
    try {
      status = Codec<T>::read(reader, value);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
};

// Slots of the members read ahead, in the document's order.
enum Ahead : std::size_t { kAheadRecycleBin, kAheadReminders, kAheadSyncMetadata, kAheadSlots };

// The read of the one document on this thread that reads ahead, if any.
thread_local void* members_ahead[kAheadSlots] = {};

template <class T, std::size_t Slot>
struct AheadCodec : Codec<T> {
  using Codec<T>::read;

  static Status read(Reader& r, T& out) {
    auto* ahead = static_cast<MemberAhead<T>*>(members_ahead[Slot]);
    members_ahead[Slot] = nullptr;
    if (!ahead || r.input().data() != ahead->input.data() ||
        r.input().size() != ahead->input.size() || r.offset() != ahead->start) {
      return Codec<T>::read(r, out);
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
      field_with<AheadCodec<std::vector<RecycleBinEntry>, kAheadRecycleBin>>("recycle_bin",
                                                                             &T::recycle_bin),
      field("drafts", &T::drafts), field("login_history", &T::login_history),
      field_with<AheadCodec<std::vector<Reminder>, kAheadReminders>>("reminders", &T::reminders),
      field("notification_settings", &T::notification_settings), field("app_lock", &T::app_lock),
      field("backup_settings", &T::backup_settings), field("server_sync", &T::server_sync),
      field("apple_sync", &T::apple_sync), field("sync_tombstones", &T::sync_tombstones),
      field_with<AheadCodec<SyncMetadata, kAheadSyncMetadata>>("sync_metadata", &T::sync_metadata),
      field("ios_autofill_enabled", &T::ios_autofill_enabled),
      field("remote_unlock", &T::remote_unlock), field("password_health", &T::password_health),
      field("vault_version", &T::vault_version, omit_zero<std::uint32_t>));
  // Made only when a key is missing; then once for the whole document.
  static VaultData make_default() { return VaultData::make_default(); }
};

}  // namespace quillmar::json

namespace quillmar {
QUILLMAR_JSON_DEFINE_STORED_TYPE(VaultData)

namespace {

// Where `key` last stands wholly before `before`, or npos. The keys stand far
// apart in a large text: a search that skips (Horspool's, run backwards)
// instead of comparing at every byte.
std::size_t last_before(std::string_view text, std::string_view key, std::size_t before) {
  const std::string_view head = text.substr(0, before);
  const std::string reversed(key.rbegin(), key.rend());
  const auto found =
      std::search(head.rbegin(), head.rend(),
                  std::boyer_moore_horspool_searcher(reversed.begin(), reversed.end()));
  if (found == head.rend()) return text.npos;
  return head.size() - static_cast<std::size_t>(found - head.rbegin()) - key.size();
}

// The member `key` read ahead, when its key is found before `before`; moves
// `before` to where it was found.
template <class T, std::size_t Slot>
std::unique_ptr<json::MemberAhead<T>> read_ahead(std::string_view text, const json::Reader& top,
                                                 std::string_view key, std::size_t& before) {
  const std::size_t at = last_before(text, key, before);
  if (at == text.npos) return nullptr;
  before = at;
  const std::size_t value = at + key.size();
  auto ahead = std::make_unique<json::MemberAhead<T>>(text, value, top.at_element(value));
  json::MemberAhead<T>* running = ahead.get();
  ahead->task = std::make_unique<SideTask>([running] { running->run(); });
  json::members_ahead[Slot] = running;
  return ahead;
}

}  // namespace

Result<VaultData> read_vault_data_text(std::string_view text) {
  // Below this a thread costs more than it saves.
  constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  json::Reader top(text);
  if (text.size() < kMinBytes || !top.begin_object()) {
    return json::read_whole_text<VaultData>(text);
  }
  // The pass's reader at a member's value of the document's object, after
  // its key and colon; the keys are looked for from the end, each before the
  // one after it.
  struct Clear {
    ~Clear() {
      for (void*& slot : json::members_ahead) slot = nullptr;
    }
  };
  std::size_t before = text.size();
  auto stamps =
      read_ahead<SyncMetadata, json::kAheadSyncMetadata>(text, top, "\"sync_metadata\":", before);
  auto reminders =
      read_ahead<std::vector<Reminder>, json::kAheadReminders>(text, top, "\"reminders\":", before);
  auto bin = read_ahead<std::vector<RecycleBinEntry>, json::kAheadRecycleBin>(
      text, top, "\"recycle_bin\":", before);
  Result<VaultData> data = [&] {
    Clear clear;
    return json::read_whole_text<VaultData>(text);
  }();
  // Every reader ahead is done before its member goes; what a wrong guess
  // read is the document's text too.
  auto drop = [](auto& ahead) {
    if (!ahead) return;
    ahead->task->wait();
    if (!ahead->taken) json::Wiper<std::decay_t<decltype(ahead->value)>>::wipe(ahead->value);
  };
  drop(stamps);
  drop(reminders);
  drop(bin);
  return data;
}

void wipe_vault_data(VaultData& data) noexcept { json_wipe(data); }

void write_json_overriding(std::string& out, const VaultData& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}
}  // namespace quillmar

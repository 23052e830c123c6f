#include "storage/save.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/json/reader.h"
#include "common/json/written_size.h"
#include "common/secret.h"
#include "common/side_task.h"
#include "common/text.h"
#include "document/overriding_writers.h"
#include "platform/files.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save_steps.h"
#include "storage/vault_crypt.h"
#include "storage/work_db.h"

namespace quillmar {
namespace {

using E = VaultFormatError;

constexpr std::string_view kSaveFailed = "保存保险箱失败";

// The session's save steps; storage's own when it carries none.
const SaveSteps& steps_of(const UnlockedVault& session) {
  static const SaveSteps storage_only;
  return session.save_steps ? *session.save_steps : storage_only;
}

// Steps 1-4 of a save: read-only refusal, field stamps, update time, device
// sync state.
Status prepare_save(UnlockedVault& session) {
  // Even a refused save may follow an edit in memory.
  session.note_change();
  const SaveSteps& steps = steps_of(session);
  if (auto s = steps.refuse_read_only(session.data); !s) return s;
  if (auto s = steps.record_local_field_versions(session); !s) return s;
  session.data.updated_at = now_rfc3339();
  return steps.persist_device_sync_state(session.data);
}

// Steps 6-8: seal, then keep in memory (remote session) or write to disk.
Status seal_and_store(UnlockedVault& session) {
  SealedTextLayout layout;
  auto sealed = seal_session_vault(session, &layout);
  if (!sealed) return Err{std::move(sealed).error()};
  if (session.remote_session) {
    session.vault_file = std::move(*sealed);
    session.remote_session_dirty = true;
  } else if (auto s = persist_sealed_vault(session, std::move(*sealed)); !s) {
    return s;
  }
  // Only now, with the plaintext and the sealing's buffers freed, do the
  // steps keep what they need of the sealed text.
  steps_of(session).after_seal(session, std::move(layout));
  return {};
}

// Room for the whole document text up front, from the size pass of its own
// writer: a text grown step by step leaves every buffer it outgrew, with the
// plaintext in it, in freed memory, and an import can make the document many
// times the file it replaces. The text is sealed and base64-encoded in the
// same buffer, so the room is that of the encoded text; pages not yet
// written take no memory. The slack covers the sealing tag and what the
// portable copy's settings may write longer than the session's.
std::size_t plaintext_room(const VaultData& data) {
  json::SizeCounter size;
  json_write(size, data);
  return (size.size() + (std::size_t{1} << 12) + 2) / 3 * 4;
}

// What the device-independent copy keeps of this device's own settings.
void make_portable(ServerSyncSettings& sync) {
  for (std::string* text :
       {&sync.sync_token, &sync.backup_upload_token, &sync.device_sync_token, &sync.remote_version,
        &sync.remote_hash, &sync.last_sync_at, &sync.last_sync_hash}) {
    wipe(*text);
  }
  sync.status = sync.enabled ? "configured" : "not_configured";
}

void make_portable(BackupAutomationSettings& backup) {
  backup.remote.last_backup_at.clear();
  backup.remote.pending = false;
}

void make_portable(AppleSyncSettings& apple) {
  apple.last_sync_at.clear();
  apple.pending = false;
  apple.status = apple.enabled ? "enabled" : "disabled";
}

}  // namespace

VaultData portable_vault_data(const VaultData& data) {
  VaultData portable = data;
  portable.drafts.clear();
  portable.login_history.clear();
  make_portable(portable.server_sync);
  make_portable(portable.backup_settings);
  make_portable(portable.apple_sync);
  return portable;
}

void write_portable_vault_json(std::string& out, const VaultData& data, SealedTextLayout* layout) {
  const auto nothing = [](std::string& o) { o += "[]"; };
  // The list as its codec writes it, each record's place noted.
  const auto records = [&data, layout](std::string& o) {
    layout->records.clear();
    layout->records.reserve(data.records.size());
    layout->records_begin = o.size();
    o.push_back('[');
    for (std::size_t k = 0; k < data.records.size(); ++k) {
      if (k) o.push_back(',');
      const std::size_t at = o.size();
      json_write(o, data.records[k]);
      layout->records.push_back({at, o.size() - at, {}});
    }
    o.push_back(']');
    layout->records_end = o.size();
  };
  // The small settings are copied, made portable, written and wiped.
  const auto portable = [](const auto& settings) {
    return [&settings](std::string& o) {
      auto copy = settings;
      make_portable(copy);
      json_write(o, copy);
      json_wipe(copy);
    };
  };
  const auto server_sync = portable(data.server_sync);
  const auto backup_settings = portable(data.backup_settings);
  const auto apple_sync = portable(data.apple_sync);
  const json::MemberOverride overrides[] = {
      json::override_member("drafts", nothing),
      json::override_member("login_history", nothing),
      json::override_member("backup_settings", backup_settings),
      json::override_member("server_sync", server_sync),
      json::override_member("apple_sync", apple_sync),
      json::override_member("records", records)};
  // Without a layout the records take their codec's own writer.
  write_json_overriding(
      out, data, std::span(overrides, layout ? std::size(overrides) : std::size(overrides) - 1));
}

bool local_backup_due(const BackupAutomationTarget& local, TimePoint now) {
  if (!local.enabled || !local.automatic) return false;
  if (local.trigger != "interval") return true;
  const std::string_view last_text = trim_white_space(local.last_backup_at);
  if (last_text.empty()) return true;
  const auto last = parse_rfc3339(last_text);
  if (!last) return true;
  const auto interval = std::chrono::minutes{std::max<std::uint32_t>(local.interval_minutes, 1)};
  // A last backup in the future gives a negative elapsed time: not due.
  return !(now - *last < interval);
}

namespace {

// A large text's room, reserved whole, has its pages taken in on threads
// before the one-pass writer fills it, instead of one fault at a time as it
// goes: a hundred MB is some 30,000 pages. They would all be written anyway.
void take_pages_in(std::string& text) {
  constexpr std::size_t kFrom = std::size_t{8} << 20;
  if (text.capacity() < kFrom) return;
  char* room = text.data();
  run_in_shares(text.capacity(), kFrom / 2, 4, [room](std::size_t from, std::size_t to) {
    (void)platform::make_pages_present(room + from, to - from);
  });
}

// Each noted record's digest, from the text before it is sealed, on threads.
void digest_records(std::string_view text, SealedTextLayout& layout) {
  layout.text_size = text.size();
  std::vector<SealedRecordSpan>& records = layout.records;
  run_in_shares(records.size(), 8192, 4, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      records[k].digest = blake3_128(text.substr(records[k].offset, records[k].size));
    }
  });
}

// The next generation of `header` holding the text `write` appends (`room`
// bytes at most), sealed under `key`; "保存保险箱失败". Given `layout`, the
// records `write` noted in it are digested before the text is sealed.
template <class Write>
Result<VaultFile> seal_written(const VaultFile& header, const SecretKey& key, std::size_t room,
                               const Write& write, SealedTextLayout* layout = nullptr) {
  std::string text;
  text.reserve(room);
  take_pages_in(text);
  write(text);
  if (layout) digest_records(text, *layout);
  auto sealed = reseal_vault_file_in_place(text, header, key);
  wipe(text);
  if (!sealed) return fail(std::string(kSaveFailed));
  return std::move(*sealed);
}

}  // namespace

Result<VaultFile> seal_vault_document(const VaultFile& header, const SecretKey& key,
                                      const VaultData& portable) {
  return seal_written(header, key, plaintext_room(portable),
                      [&](std::string& text) { portable.write_json(text); });
}

Result<VaultFile> seal_session_vault(const UnlockedVault& session, SealedTextLayout* layout) {
  // The session's document bounds its portable copy, which writes no drafts
  // nor login history.
  return seal_written(
      session.vault_file, session.vault_key, plaintext_room(session.data),
      [&](std::string& text) { write_portable_vault_json(text, session.data, layout); }, layout);
}

Status persist_sealed_vault(UnlockedVault& session, const VaultFile& sealed) {
  return persist_sealed_vault(session, VaultFile(sealed));
}

namespace {

// Writes `sealed` over the session's file; `written` runs once it is on disk,
// before the anchor.
template <class Written>
Status persist_then(UnlockedVault& session, VaultFile&& sealed, Written&& written) {
  session.note_change();
  // Hashed for the anchor while it is written, not read and hashed again after.
  std::string file_hash;
  if (!write_vault_file_atomically_lending(session.vault_path, sealed, system_file_ops(),
                                           &file_hash)) {
    return fail(std::string(kSaveFailed));
  }
  const bool anchored =
      static_cast<bool>(update_rollback_anchor_hashed(sealed, std::move(file_hash)));
  // Even unanchored the file is on disk: follow it anyway. Sealing the next
  // save from the older header would write this generation again with other
  // bytes, which the anchor (if the store took it) refuses as a rollback.
  session.vault_file = std::move(sealed);
  written();
  if (!anchored) return fail(std::string(kSaveFailed));
  return refresh_work_database(session);
}

}  // namespace

Status persist_sealed_vault(UnlockedVault& session, VaultFile&& sealed) {
  return persist_then(session, std::move(sealed), [] {});
}

Status install_sealed_document(UnlockedVault& session, VaultFile&& sealed, VaultData&& document) {
  return persist_then(session, std::move(sealed), [&] {
    session.data = std::move(document);
    session.sealed_memo.reset();
    session.note_change();
  });
}

Status refresh_work_database(const UnlockedVault& session) {
  if (session.remote_session) return {};
  auto opened = open_work_database(session.vault_path, session.vault_file);
  if (!opened) return Err{std::move(opened).error()};
  return {};
}

Status persist_session(UnlockedVault& session) {
  if (auto s = prepare_save(session); !s) return s;
  return seal_and_store(session);
}

Status save_session(UnlockedVault& session) {
  if (auto s = prepare_save(session); !s) return s;
  const bool backup_due = local_backup_due(session.data.backup_settings.local, utc_now());
  const bool remote = session.remote_session;
  if (auto s = seal_and_store(session); !s) return s;
  if (remote) return {};
  if (backup_due) {
    const BackupAutomationTarget& local = session.data.backup_settings.local;
    // A failed automatic backup does not fail the save.
    if (create_versioned_backup_inner(session.vault_path, local.backup_dir, local.keep_latest)) {
      session.data.backup_settings.local.last_backup_at = now_rfc3339();
    }
  }
  steps_of(session).mark_apple_sync_pending(session);
  return {};
}

Status save_session_without_automated_backup(UnlockedVault& session) {
  if (auto s = persist_session(session); !s) return s;
  steps_of(session).mark_apple_sync_pending(session);
  return {};
}

Status save_session_after_record_change(UnlockedVault& session) {
  VaultData& data = session.data;
  const BackupAutomationTarget& remote = data.backup_settings.remote;
  if (remote.enabled && remote.automatic && remote.trigger == "on_change") {
    data.backup_settings.remote.pending = true;
    const std::string& status = data.server_sync.status;
    if (status != "upgrade_required_read_only" && status != "rekey_pending") {
      data.server_sync.status = "backup_pending";
    }
  }
  return save_session(session);
}

Status save_vault(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  return save_session(**session);
}

}  // namespace quillmar

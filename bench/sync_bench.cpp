// Costs the sync merge adds: stamping one save of a 10,000-record vault
// after one field changed (every save pays it, next to the reseal), and the
// three-way merge of two such documents with 100 changes on each side, as
// trees and along the hosted merge's own path.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/secure_store.h"
#include "storage/save.h"
#include "storage/vault_crypt.h"
#include "sync_merge/far_ahead_stamps.h"
#include "sync_merge/json_merge.h"
#include "sync_merge/save_steps.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar::bench {
namespace {

constexpr int kRecords = 10'000;
constexpr KdfParams kCheapKdf{64, 1, 1};

std::string record_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }

// About the size of a vault of 10,000 website records, each stamped once when
// it was added.
VaultData make_vault() {
  VaultData d = VaultData::make_default();
  d.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    Record r;
    r.id = record_id(i);
    r.category_id = d.categories[i % d.categories.size()].id;
    r.title = fmt::format("Site {}", i);
    r.fields = {{"url", fmt::format("https://login.example{}.test/account", i)},
                {"username", fmt::format("user{}@example.test", i)},
                {"password", fmt::format("p@ss-{}-xY7#qL2!vR9", i)},
                {"notes", fmt::format("recovery questions and the like for entry {}", i)}};
    r.tags = {"work", "shared"};
    r.created_at = "2025-01-01T00:00:00Z";
    r.updated_at = "2025-06-01T12:00:00Z";
    d.sync_metadata.field_versions["/record_entities/" + r.id] = {
        1'790'000'000'000 + i, static_cast<std::uint64_t>(i + 1), "device-a"};
    d.records.push_back(std::move(r));
  }
  d.sync_metadata.logical_counter = kRecords;
  return d;
}

const VaultData& vault() {
  static const VaultData v = make_vault();
  return v;
}

std::string vault_text() {
  std::string text;
  vault().write_json(text);
  return text;
}

// What every save pays anyway, for scale: sealing the same document.
void BM_ResealSameVault(benchmark::State& state) {
  const std::string text = vault_text();
  const SealedVault sealed = *create_local_vault_file(text, "pw", vault().vault_id, "", kCheapKdf);
  for (auto _ : state) {
    auto next = reseal_vault_file(text, sealed.file, sealed.key);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ResealSameVault)->Unit(benchmark::kMillisecond);

// The session's document sealed as a save seals it, and what the save keeps
// of it for the next stamps.
void seal_and_keep(UnlockedVault& session) {
  SealedTextLayout layout;
  session.vault_file = *seal_session_vault(session, &layout);
  remember_sealed_session_document(session, std::move(layout));
}

// The stamping step of a save after one password changed. With `kept`, what
// the last save kept of its sealed document is still in the session, as on
// the save path, so only the changed record and the document's rest are
// decrypted; without it the step opens the last sealed file and reads it.
// With `opened`, the session's document is the one normalised from that
// file on opening (the first save after an unlock): the file is read whole
// and normalised.
void stamp_one_change(benchmark::State& state, bool kept, bool opened = false) {
  platform::FakeSecureStore store;
  platform::ScopedSecureStore scoped(store);
  const SealedVault sealed =
      *create_local_vault_file(vault_text(), "pw", vault().vault_id, "", kCheapKdf);
  UnlockedVault session{.vault_file = sealed.file, .data = vault(), .vault_key = sealed.key};
  session.data.records[kRecords / 2].fields["password"] = "changed";
  if (opened) {
    // As the unlock leaves it.
    normalize_vault(session.data);
    session.note_normalised_from_file();
  }
  for (auto _ : state) {
    // The stamping lets what was kept go: kept again for each round.
    if (kept) {
      state.PauseTiming();
      session.data = vault();
      seal_and_keep(session);
      session.data.records[kRecords / 2].fields["password"] = "changed";
      state.ResumeTiming();
    }
    auto stamped = record_local_field_versions(session);
    benchmark::DoNotOptimize(stamped);
  }
}

void BM_RecordLocalFieldVersions(benchmark::State& state) { stamp_one_change(state, false); }
BENCHMARK(BM_RecordLocalFieldVersions)->Unit(benchmark::kMillisecond);

void BM_RecordLocalFieldVersionsAfterOpen(benchmark::State& state) {
  stamp_one_change(state, false, true);
}
BENCHMARK(BM_RecordLocalFieldVersionsAfterOpen)->Unit(benchmark::kMillisecond);

void BM_RecordLocalFieldVersionsKeptDocument(benchmark::State& state) {
  stamp_one_change(state, true);
}
BENCHMARK(BM_RecordLocalFieldVersionsKeptDocument)->Unit(benchmark::kMillisecond);

// What keeping the sealed document's layout adds to every save: the records'
// ids and times taken beside their places and digests, which the seal noted,
// and the memo kept before released.
void BM_RememberSealedDocument(benchmark::State& state) {
  platform::FakeSecureStore store;
  platform::ScopedSecureStore scoped(store);
  const SealedVault sealed =
      *create_local_vault_file(vault_text(), "pw", vault().vault_id, "", kCheapKdf);
  UnlockedVault session{.vault_file = sealed.file, .data = vault(), .vault_key = sealed.key};
  SealedTextLayout layout;
  session.vault_file = *seal_session_vault(session, &layout);
  for (auto _ : state) {
    state.PauseTiming();
    SealedTextLayout copy = layout;
    state.ResumeTiming();
    remember_sealed_session_document(session, std::move(copy));
    benchmark::DoNotOptimize(session.sealed_memo);
  }
}
BENCHMARK(BM_RememberSealedDocument)->Unit(benchmark::kMillisecond);

// The comparison and stamping alone, once the sealed document is read.
void BM_StampVaultChanges(benchmark::State& state) {
  VaultData data = vault();
  data.records[kRecords / 2].fields["password"] = "changed";
  for (auto _ : state) {
    stamp_vault_changes(vault(), data, "replica");
    benchmark::DoNotOptimize(data.sync_metadata);
  }
}
BENCHMARK(BM_StampVaultChanges)->Unit(benchmark::kMillisecond);

// Sync views of the base and of two sides that each changed 100 records.
struct MergeInput {
  json::Value base, local, remote;
  SyncMetadata base_meta, local_meta, remote_meta;
};

MergeInput make_merge_input() {
  MergeInput in;
  VaultData local = vault();
  VaultData remote = vault();
  in.base_meta = vault().sync_metadata;
  in.local_meta = local.sync_metadata;
  in.remote_meta = remote.sync_metadata;
  for (int i = 0; i < 100; ++i) {
    const int l = i * 97 % kRecords;
    const int r = (i * 89 + 13) % kRecords;
    local.records[l].title += " (local)";
    in.local_meta.field_versions[fmt::format("/record_entities/{}/record/title", record_id(l))] = {
        1'800'000'000'000, 2'000'000u + i, "device-l"};
    remote.records[r].fields["password"] = "remote";
    in.remote_meta
        .field_versions[fmt::format("/record_entities/{}/record/fields/password", record_id(r))] = {
        1'800'000'000'000, 2'000'000u + i, "device-r"};
  }
  in.base = sync_view(vault());
  in.local = sync_view(local);
  in.remote = sync_view(remote);
  return in;
}

// The merge of every section and of the record entities, from sync views
// the caller no longer needs. Timed: the entity views, the merge and the
// release of the values it discards; not the copies of the inputs or the
// release of the result.
void BM_MergeThreeWayHundredChangesEachSide(benchmark::State& state) {
  const MergeInput in = make_merge_input();
  const MergeMetadata m{in.base_meta, in.local_meta, in.remote_meta};
  for (auto _ : state) {
    json::Value base = in.base;
    json::Value local = in.local;
    json::Value remote = in.remote;
    json::Value merged = json::Value::object();
    const auto start = std::chrono::steady_clock::now();
    for (std::string_view section : kSyncedSections) {
      const std::string name(section);
      merged[name] =
          merge_json_three_way(json_member_or_null(in.base, section), std::move(local[name]),
                               std::move(remote[name]), "/" + name, m);
    }
    merged["record_entities"] = merge_json_three_way(
        record_entities_view(std::move(base)), record_entities_view(std::move(local)),
        record_entities_view(std::move(remote)), kRecordEntitiesPath, m);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeThreeWayHundredChangesEachSide)->UseManualTime()->Unit(benchmark::kMillisecond);

// The hosted merge's own path for the same case, from the opened documents:
// the sections, the record entities (those equal on all three sides skip the
// trees), the metadata and the document read back. Timed: the merge and the
// release of both sides, wiped; not their copies or the release of the result.
struct DocumentMergeInput {
  VaultData local = vault();
  VaultData remote = vault();
};

DocumentMergeInput make_document_merge_input() {
  DocumentMergeInput in;
  for (int i = 0; i < 100; ++i) {
    const int l = i * 97 % kRecords;
    const int r = (i * 89 + 13) % kRecords;
    in.local.records[l].title += " (local)";
    in.local.sync_metadata
        .field_versions[fmt::format("/record_entities/{}/record/title", record_id(l))] = {
        1'800'000'000'000, 2'000'000u + i, "device-l"};
    in.remote.records[r].fields["password"] = "remote";
    in.remote.sync_metadata
        .field_versions[fmt::format("/record_entities/{}/record/fields/password", record_id(r))] = {
        1'800'000'000'000, 2'000'000u + i, "device-r"};
  }
  return in;
}

void BM_MergeSyncDocumentsHundredChangesEachSide(benchmark::State& state) {
  const DocumentMergeInput in = make_document_merge_input();
  for (auto _ : state) {
    WipingVaultData local = in.local;
    WipingVaultData remote = in.remote;
    const auto start = std::chrono::steady_clock::now();
    auto merged = merge_sync_documents(vault(), std::move(local), std::move(remote), false);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!merged || !*merged) state.SkipWithError("no merge");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeSyncDocumentsHundredChangesEachSide)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The whole pure merge for scale: both sealed files opened, the merge, the
// new generation sealed and written. Opening normalises both sides, so the
// base is the normalised vault too, as a stored base always is.
void BM_MergeSyncVaultsHundredChangesEachSide(benchmark::State& state) {
  VaultData base = vault();
  normalize_vault(base);
  DocumentMergeInput in = make_document_merge_input();
  normalize_vault(in.local);
  normalize_vault(in.remote);
  const auto seal = [](const VaultData& data) {
    std::string text;
    data.write_json(text);
    return *create_local_vault_file(text, "pw", vault().vault_id, "", kCheapKdf);
  };
  const SealedVault local = seal(in.local);
  // The same key for both sides: the remote file is the local one resealed.
  std::string remote_text;
  in.remote.write_json(remote_text);
  const VaultFile remote = *reseal_vault_file(remote_text, local.file, local.key);
  const std::string local_bytes = *local.file.write_json_pretty();
  const std::string remote_bytes = *remote.write_json_pretty();
  const ServerSyncSettings settings;
  const SyncMergeSides sides{local.file, local.key, in.local, settings, local_bytes, remote_bytes};
  for (auto _ : state) {
    auto merged = merge_sync_vaults(base, sides);
    if (!merged || !*merged) state.SkipWithError("no merge");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeSyncVaultsHundredChangesEachSide)->Unit(benchmark::kMillisecond);

// After a merge that held back 10,000 far-ahead stamps, this device's
// 100,000 changes since the base are looked at once each (the merge holds
// the vault lock during an upload).
void BM_RestampAfterHeldBack(benchmark::State& state) {
  HeldBackStamps held;
  for (int i = 0; i < 100'000; ++i) {
    held.local.field_versions[fmt::format("/record_entities/{}/record/title", record_id(i))] = {
        1'000, static_cast<std::uint64_t>(i + 1), "here"};
  }
  for (int i = 0; i < 100'000; i += 10) {
    const std::string path =
        fmt::format("/record_entities/{}/record/fields/password", record_id(i));
    held.remote.field_versions[path] = {9'000'000'000'000, static_cast<std::uint64_t>(i + 1),
                                        "far"};
    held.paths.insert(path);
  }
  const SyncMetadata base;
  for (auto _ : state) {
    state.PauseTiming();
    SyncMetadata merged = held.local;
    state.ResumeTiming();
    restamp_after_held_back(held, base, merged, "here");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_RestampAfterHeldBack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::bench

BENCHMARK_MAIN();

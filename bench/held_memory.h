// Where an opened document's heap goes, per record: the records' fields, their
// field metadata, the field stamps, the rest of the records and the rest of
// the document, each counted by what dropping it frees.
#pragma once

#include <benchmark/benchmark.h>

#include "document/vault_data.h"
#include "heap_peak.h"

namespace quillmar::bench {

// Takes the document apart and sets per-record counters: bytes (`_B`) and
// heap blocks (`_blk`) of each part. The document is left empty.
inline void count_held_per_record(VaultData& data, benchmark::State& state) {
  const double n = static_cast<double>(data.records.size());
  if (n == 0) return;
  Held fields, metadata;
  for (Record& r : data.records) {
    const Held f = drop_and_count(r.fields);
    const Held m = drop_and_count(r.field_security_metadata);
    fields.bytes += f.bytes;
    fields.blocks += f.blocks;
    metadata.bytes += m.bytes;
    metadata.blocks += m.blocks;
  }
  const Held stamps = drop_and_count(data.sync_metadata.field_versions);
  const Held records = drop_and_count(data.records);
  const Held rest = drop_and_count(data);
  const auto put = [&](const char* name, const Held& h) {
    state.counters[std::string(name) + "_B"] = static_cast<double>(h.bytes) / n;
    state.counters[std::string(name) + "_blk"] = static_cast<double>(h.blocks) / n;
  };
  put("fields", fields);
  put("meta", metadata);
  put("stamps", stamps);
  put("record_rest", records);
  put("doc_rest", rest);
  put("total", {fields.bytes + metadata.bytes + stamps.bytes + records.bytes + rest.bytes,
                fields.blocks + metadata.blocks + stamps.blocks + records.blocks + rest.blocks});
}

}  // namespace quillmar::bench

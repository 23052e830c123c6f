// The large vault documents the benchmarks share: 10,000 records x 12 fields
// with field metadata and field-version stamps, 1,000 reminders, 500
// recycle-bin entries and 2,000 login-history entries. The full one has
// metadata and stamps for every field (150,000 stamps, about 42 MiB compact);
// the lean one, the opened vault of the window benchmark, for one field and the
// title of each record (20,000 stamps, about 7.5 MB).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/vault_data.h"

namespace quillmar::bench {

inline VaultData make_large_vault(bool lean = false) {
  VaultData d = VaultData::make_default();
  d.records.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    Record r = Record::make_default();
    r.id =
        "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n;
    r.category_id = d.categories[i % 9].id;
    r.template_id = d.templates[i % 14].id;
    r.title = "记录 " + n;
    for (int f = 0; f < 12; ++f) {
      const std::string key = (lean ? "f" : "field_") + std::to_string(f);
      r.fields[key] = lean ? n + "." + std::to_string(f) + " 文"
                           : "value " + n + " \"" + std::to_string(f) + "\" 文本";
      if (lean && f > 0) continue;
      r.field_security_metadata[key] = {"2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", "",
                                        "manual"};
      // 15 stamps per record: 150,000 in all.
      d.sync_metadata.field_versions["records/" + r.id + "/fields/" + key] = {
          1'790'000'000'000 + i, static_cast<std::uint64_t>(f), "device-a"};
    }
    for (const char* k : {"title", "favorite", "tags"}) {
      if (lean && std::string_view(k) != "title") continue;
      d.sync_metadata.field_versions["records/" + r.id + "/" + k] = {1'790'000'000'000, 1,
                                                                     "device-a"};
    }
    r.tags = {"tag" + std::to_string(i % 7)};
    d.records.push_back(std::move(r));
  }
  for (int i = 0; i < 1000; ++i) {
    Reminder rem = Reminder::make_default();
    rem.id = "rem-" + std::to_string(i);
    rem.record_id = d.records[i].id;
    rem.advance_days = {1, 7, 30};
    d.reminders.push_back(rem);
  }
  for (int i = 0; i < 500; ++i) {
    RecycleBinEntry e = RecycleBinEntry::make_default();
    e.record = d.records[i];
    d.recycle_bin.push_back(e);
  }
  for (int i = 0; i < 2000; ++i) d.login_history.push_back(LoginHistoryEntry::make_default());
  return d;
}

}  // namespace quillmar::bench

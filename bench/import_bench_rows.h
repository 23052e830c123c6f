// The import benchmarks' vault and rows: a 10,000-record vault whose logins
// share a handful of user names and titles, as real vaults do, and 100,000
// imported rows, a tenth of which duplicate a vault record in one of the ways
// the rules know, half of the others sharing a user name with the vault.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "document/vault_data.h"
#include "import_export/model.h"

namespace quillmar::bench {

constexpr std::size_t kVaultRecords = 10'000;
constexpr std::size_t kRows = 100'000;

inline std::string user_of(std::size_t i) {
  return "user" + std::to_string(i % 5) + "@example.com";
}

inline VaultData plan_bench_vault() {
  VaultData vault = VaultData::make_default();
  vault.records.reserve(kVaultRecords);
  for (std::size_t i = 0; i < kVaultRecords; ++i) {
    const std::string n = std::to_string(i);
    Record r = Record::make_default();
    r.id = "vault-record-" + n;
    r.category_id = vault.categories.front().id;
    r.template_id = vault.templates.front().id;
    // One title in ten is shared by a hundred records.
    r.title = i % 10 == 0 ? "Shared " + std::to_string(i % 100) : "Site " + n;
    r.fields["username"] = user_of(i);
    r.fields["url"] = "https://login" + n + ".example.com/signin";
    r.fields["password"] = "Pw-" + n + "-x9!Qz";
    r.fields["notes"] = "note " + n;
    if (i % 3 == 0) {
      r.fields["import_source"] = "Chrome CSV";
      r.fields["import_source_id"] = "row:" + std::to_string(i + 1);
      r.fields["import_file_hash"] = std::string(64, 'e');
    }
    vault.records.push_back(std::move(r));
  }
  return vault;
}

inline ImportSession plan_bench_session() {
  ImportSession session;
  session.session_id = "bench-session";
  session.file_hash = std::string(64, 'f');
  session.source = ImportSourceFormat::chrome_csv;
  session.records.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::size_t v = (i * 7919) % kVaultRecords;  // a vault record to resemble
    const std::string n = std::to_string(i);
    const std::string vn = std::to_string(v);
    NormalizedImportRecord r;
    r.source_label = "Chrome CSV";
    r.source_id = "row:" + std::to_string(i + 1);
    r.title = "Imported " + n;
    // Half the rows use one of the vault's user names.
    r.username = i % 2 == 0 ? user_of(i) : "new" + n + "@example.org";
    r.url = "https://new" + n + ".example.org/";
    r.password = "New-" + n;
    r.notes = "imported note " + n;
    r.remaining_fields["pin"] = n;
    switch (i % 40) {
      case 0:  // exact
        r.title = v % 10 == 0 ? "Shared " + std::to_string(v % 100) : "Site " + vn;
        r.username = user_of(v);
        r.url = "https://login" + vn + ".example.com/signin";
        r.password = "Pw-" + vn + "-x9!Qz";
        r.notes = "note " + vn;
        break;
      case 1:  // the same url, another case and a slash
        r.username = user_of(v);
        r.url = "HTTPS://Login" + vn + ".example.com/signin/";
        break;
      case 2:  // the same domain
        r.username = user_of(v);
        r.url = "https://www.login" + vn + ".example.com/other";
        break;
      case 3:  // a shared title, another password
        r.title = "Shared " + std::to_string(i % 100);
        break;
      default:
        break;
    }
    session.records.push_back(std::move(r));
  }
  return session;
}

}  // namespace quillmar::bench

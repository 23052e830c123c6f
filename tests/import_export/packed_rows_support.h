// A pending row with every member set, and its members as one comparable tuple.
#pragma once

#include <string>
#include <tuple>

#include "import_export/model.h"

namespace quillmar::testing {

// Supplies filled rows and a member-by-member view of them for comparing rows before and after
// packing. The suffix goes into most texts, so rows built from different suffixes differ and a
// value that lands in the wrong row shows.
inline NormalizedImportRecord full_import_row(const std::string& n) {
  NormalizedImportRecord r;
  r.source_label = "Bitwarden CSV";
  r.source_id = "id-" + n;
  r.source_type = "login";
  r.title = "Site " + n;
  r.username = "me-" + n;
  r.password = "pw-" + n;
  r.url = "https://" + n + ".example/";
  r.notes = "note " + n;
  r.folder = "folder " + n;
  r.tags = {"t1-" + n, "t2"};
  r.totp = "otpauth://totp/" + n;
  r.created_at = "2024-01-02T03:04:05Z";
  r.updated_at = "2024-02-03T04:05:06Z";
  r.remaining_fields = {{"pin", "12" + n}, {"工号", "7"}};
  r.raw_fields = {{"name", "Site " + n}, {"login_password", "pw-" + n}};
  r.favorite = true;
  r.template_name = "登录";
  r.category_name = "网站";
  r.vault_fields = {{"api_secret", "s-" + n}};
  r.secret_fields = {"pin"};
  return r;
}

// The tuple holds references, so the row must outlive it. A new member has to be added here and
// above, or a loss of its value would pass unnoticed.
inline auto import_row_members(const NormalizedImportRecord& r) {
  return std::tie(r.source_label, r.source_id, r.source_type, r.title, r.username, r.password,
                  r.url, r.notes, r.folder, r.tags, r.totp, r.created_at, r.updated_at,
                  r.remaining_fields, r.raw_fields, r.favorite, r.template_name, r.category_name,
                  r.vault_fields, r.secret_fields);
}

}  // namespace quillmar::testing

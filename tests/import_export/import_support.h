// An export text through the preview and the import as the page runs them by
// default: into a fresh vault, every field mapped as the preview suggests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "document/catalog.h"
#include "import_export/apply.h"
#include "import_export/plan.h"
#include "import_export/preview.h"

namespace quillmar::testing {

// A vault as a new user has it: the default categories and system templates.
inline VaultData empty_vault() {
  VaultData data = VaultData::make_default();
  data.records.clear();
  data.categories = default_categories();
  data.templates = system_templates();
  repair_category_default_templates(data.categories, data.templates);
  return data;
}

struct PreviewedImport {
  nlohmann::json preview;
  VaultData data;
  std::string error;  // the preview's or the import's, when either failed

  // The preview's entry of a source field; null when it is not listed.
  nlohmann::json field(std::string_view name) const {
    for (const auto& f : preview["fields"]) {
      if (f["source_field"] == name) return f;
    }
    return nullptr;
  }
  const Record* titled(std::string_view title) const {
    for (const Record& r : data.records) {
      if (r.title == title) return &r;
    }
    return nullptr;
  }
  std::string template_type(const Record& r) const {
    for (const Template& t : data.templates) {
      if (t.id == r.template_id) return t.type;
    }
    return {};
  }
  std::string category_name(const Record& r) const {
    for (const Category& c : data.categories) {
      if (c.id == r.category_id) return c.name;
    }
    return {};
  }
};

inline PreviewedImport preview_and_import(ImportSourceFormat source, std::string_view text,
                                          VaultData vault = empty_vault()) {
  static std::atomic<int> files{0};
  const auto path =
      std::filesystem::temp_directory_path() /
      ("quillmar-import-" + std::to_string(::getpid()) + "-" + std::to_string(files++));
  std::ofstream(path, std::ios::binary) << text;
  Guarded<SessionSlot> session;
  (*session.lock())->emplace();
  (**session.lock())->data = std::move(vault);
  ImportSessionSlot import_session;
  PreviewedImport out;
  auto answer = prepare_import_preview(session, import_session, source, path.string());
  std::filesystem::remove(path);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  out.preview = nlohmann::json::parse(*answer);
  const ImportSession& pending = ***import_session.lock();
  ImportPlanRequest request;
  request.session_id = pending.session_id;
  for (const auto& f : out.preview["fields"]) {
    request.mappings.push_back({f["source_field"], f["suggested_target"]});
  }
  auto applied = apply_import_plan(pending, (**session.lock())->data, request);
  if (!applied) {
    out.error = applied.error();
    return out;
  }
  out.data = applied->data;
  return out;
}

}  // namespace quillmar::testing

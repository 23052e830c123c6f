// The import itself: apply the plan to a copy of the document, make a
// recovery point, save the copy, read it back and check it, and put the
// former file back when any of that fails. Only a checked file is installed
// in memory; then the pending import session ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "import_export/plan.h"
#include "import_export/preview.h"
#include "storage/session.h"
#include "storage/vault_file.h"

namespace quillmar {

// The answer of execute_import. The five action counts tally what was
// applied; original, invalid and warning counts are the plan's.
struct ImportExecution {
  std::string source;
  std::size_t original_count = 0;
  std::size_t success_count = 0;
  std::size_t skipped_count = 0;
  std::size_t merged_count = 0;
  std::size_t overwritten_count = 0;
  std::size_t kept_both_count = 0;
  std::size_t invalid_count = 0;
  std::size_t warning_count = 0;
  std::string executed_at;
  std::string recovery_point;

  // Compact, keys in field order.
  void write_json(std::string& out) const;
};

// The disk steps of an import, one virtual step each so that tests can fail
// any of them.
class ImportDiskSteps {
 public:
  virtual ~ImportDiskSteps() = default;
  // The whole vault file as it is before the import; 0 or an errno value.
  virtual int read_previous(const std::filesystem::path& path, std::string& out);
  // save_session_without_automated_backup.
  virtual Status save(UnlockedVault& candidate);
  // read_vault_file; `room` is a buffer the file may be read into.
  virtual VaultResult<VaultFile> read_back(const std::filesystem::path& path, std::string room);
  // Durably writes the former bytes back, checked as a vault file.
  virtual VaultStatus restore(const std::filesystem::path& path, std::string_view bytes);
};

ImportDiskSteps& system_import_disk_steps();

// What an import tells while it runs, and whether it is asked to stop. It
// stops only before the vault file is touched; later the import runs to its
// end. Stages: "applying" (rows applied of all), "saving", "checking".
class ImportProgress {
 public:
  virtual ~ImportProgress() = default;
  virtual void stage(std::string_view stage, std::size_t done, std::size_t total) = 0;
  virtual bool cancel_asked() const = 0;
};

// The execute_import command body. Holds `session`, and inside it
// `import_session`, for the whole run.
Result<ImportExecution> execute_import(Guarded<SessionSlot>& session,
                                       ImportSessionSlot& import_session,
                                       const ImportPlanRequest& request,
                                       ImportDiskSteps& steps = system_import_disk_steps(),
                                       ImportProgress* progress = nullptr);

}  // namespace quillmar

// The pending import's rows packed into one text while the import saves and
// checks its file: as records each row takes about 2 KB in some twenty
// blocks, packed only its bytes, so the session keeps its rows without
// holding them beside the whole new document through the import's largest
// moments. A failed import unpacks them, so the session stays as it was.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "import_export/model.h"

namespace quillmar {

class PackedImportRows {
 public:
  // Packs `rows` and empties it (each record wipes its secrets as it goes).
  explicit PackedImportRows(std::vector<NormalizedImportRecord>& rows);
  ~PackedImportRows();
  PackedImportRows(const PackedImportRows&) = delete;
  PackedImportRows& operator=(const PackedImportRows&) = delete;

  // The rows as they were packed, in order.
  std::vector<NormalizedImportRecord> unpack() const;
  std::size_t bytes() const { return text_.size(); }

 private:
  // Sized before it is written: a grown text would leave copies unwiped.
  std::string text_;
  std::size_t count_ = 0;
};

}  // namespace quillmar

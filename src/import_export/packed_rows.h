// The pending import's rows packed into one text while the import applies,
// saves and checks its file: as records each row takes about 2 KB in some
// twenty blocks, packed only its bytes, so the session keeps its rows without
// holding them beside the whole new document through the import's largest
// moments. A failed import unpacks them, so the session stays as it was.
#pragma once

#include <cstddef>
#include <optional>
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
  std::size_t size() const { return count_; }
  // Row `index` unpacked into `row`, whose secrets are wiped first and whose
  // texts' room takes the row's. Any row in any order; from several threads
  // at once, each into its own `row`.
  void read(std::size_t index, NormalizedImportRecord& row) const;

  // The rows read one at a time, in order, each unpacked only while it is
  // the one looked at: an application reads its rows so, and would hold
  // them all beside the records it makes otherwise.
  class Cursor {
   public:
    explicit Cursor(const PackedImportRows& rows);
    // Row `index`; valid until the next call.
    const NormalizedImportRecord& at(std::size_t index);

   private:
    const PackedImportRows& rows_;
    std::optional<NormalizedImportRecord> row_;
    std::optional<std::size_t> index_;
  };

 private:
  // Sized before it is written: a grown text would leave copies unwiped.
  std::string text_;
  std::size_t count_ = 0;
  std::vector<std::size_t> starts_;  // each row's first byte in text_
};

}  // namespace quillmar

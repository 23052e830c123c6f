// A vault's records prepared once for site matching, so that a page is matched
// against the whole vault by a few hash look-ups instead of reading every
// record's fields and comparing its address anew. Its answer for a page is,
// record for record and in the records' order, what match_record_site gives.
// Pure, like site_match.h.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "browser_integration/site_match.h"

namespace quillmar {

struct Record;

// One record that matches the page: its place in the records the index was
// built from, and what match_record_site gives for it.
struct SiteIndexMatch {
  std::size_t position = 0;
  SiteMatch match;
};

class SiteMatchIndex {
 public:
  // An index of no records.
  SiteMatchIndex();
  // Reads `records` once; with a memo, addresses are normalised through it.
  // The index keeps no reference to the records.
  explicit SiteMatchIndex(const std::vector<Record>& records, OriginMemo* memo = nullptr);
  ~SiteMatchIndex();
  SiteMatchIndex(SiteMatchIndex&&) noexcept;
  SiteMatchIndex& operator=(SiteMatchIndex&&) noexcept;
  SiteMatchIndex(const SiteMatchIndex&) = delete;
  SiteMatchIndex& operator=(const SiteMatchIndex&) = delete;

  // Every record that matches `page`, in the records' order.
  std::vector<SiteIndexMatch> match(const NormalizedUrl& page) const;
  // How many records it was built from.
  std::size_t record_count() const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

}  // namespace quillmar

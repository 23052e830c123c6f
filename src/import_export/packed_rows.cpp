#include "import_export/packed_rows.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/secret.h"

namespace quillmar {
namespace {

// Every member a row holds, in one order for packing and unpacking. A member
// added to the record must be added here: the size check below fails until
// it is.
static_assert(sizeof(NormalizedImportRecord) == 648,
              "NormalizedImportRecord changed: pack and unpack its new member");

template <class Visit>
void each_member(NormalizedImportRecord& r, Visit&& visit) {
  visit(r.source_label);
  visit(r.source_id);
  visit(r.source_type);
  visit(r.title);
  visit(r.username);
  visit(r.password);
  visit(r.url);
  visit(r.notes);
  visit(r.folder);
  visit(r.tags);
  visit(r.totp);
  visit(r.created_at);
  visit(r.updated_at);
  visit(r.remaining_fields);
  visit(r.raw_fields);
  visit(r.favorite);
  visit(r.template_name);
  visit(r.category_name);
  visit(r.vault_fields);
  visit(r.secret_fields);
}

// Sizes are written seven bits to a byte, the last byte's top bit clear:
// most texts of a row are short, and eight bytes for each of a row's thirty
// or so sizes would be half the packed text. It never leaves this process.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  std::size_t size() const { return size_; }

  void operator()(const std::string& s) {
    size(s.size());
    put(s.data(), s.size());
  }
  void operator()(bool b) {
    const char c = b ? 1 : 0;
    put(&c, 1);
  }
  void operator()(const std::vector<std::string>& list) {
    size(list.size());
    for (const std::string& s : list) (*this)(s);
  }
  void operator()(const ImportFieldMap& map) {
    size(map.size());
    for (const auto& [key, value] : map) {
      (*this)(key);
      (*this)(value);
    }
  }

 private:
  void size(std::size_t n) {
    char bytes[10];
    std::size_t used = 0;
    for (; n >= 0x80; n >>= 7) bytes[used++] = static_cast<char>((n & 0x7F) | 0x80);
    bytes[used++] = static_cast<char>(n);
    put(bytes, used);
  }
  void put(const void* data, std::size_t n) {
    if (out_) out_->append(static_cast<const char*>(data), n);
    size_ += n;
  }

  std::string* out_;
  std::size_t size_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  void operator()(std::string& s) {
    const std::size_t n = size();
    s.assign(in_.substr(at_, n));
    at_ += n;
  }
  void operator()(bool& b) { b = in_[at_++] != 0; }
  void operator()(std::vector<std::string>& list) {
    list.resize(size());
    for (std::string& s : list) (*this)(s);
  }
  void operator()(ImportFieldMap& map) {
    const std::size_t n = size();
    map.clear();
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
      (*this)(key);
      (*this)(map.emplace_hint(map.end(), std::move(key), std::string())->second);
    }
  }
  std::size_t offset() const { return at_; }

 private:
  std::size_t size() {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(in_[at_++]);
      n |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return n;
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace

PackedImportRows::PackedImportRows(std::vector<NormalizedImportRecord>& rows)
    : count_(rows.size()) {
  Writer sizing(nullptr);
  for (NormalizedImportRecord& row : rows) each_member(row, sizing);
  text_.reserve(sizing.size());
  starts_.reserve(rows.size());
  Writer writer(&text_);
  for (NormalizedImportRecord& row : rows) {
    starts_.push_back(writer.size());
    each_member(row, writer);
  }
  // Dropped as a session's rows are: each record wipes its secrets.
  std::vector<NormalizedImportRecord>().swap(rows);
}

PackedImportRows::~PackedImportRows() { wipe(text_); }

PackedImportRows::Cursor::Cursor(const PackedImportRows& rows) : rows_(rows) {}

const NormalizedImportRecord& PackedImportRows::Cursor::at(std::size_t index) {
  if (index_ == index) return *row_;
  // The row before goes as a row does, its secrets wiped; its texts' room
  // takes the next row's, which saves a hundred thousand rows' blocks.
  if (!row_) row_.emplace();
  rows_.read(index, *row_);
  index_ = index;
  return *row_;
}

void PackedImportRows::read(std::size_t index, NormalizedImportRecord& row) const {
  row.wipe_secrets();
  Reader reader(std::string_view(text_).substr(starts_.at(index)));
  each_member(row, reader);
}

std::vector<NormalizedImportRecord> PackedImportRows::unpack() const {
  std::vector<NormalizedImportRecord> rows(count_);
  Reader reader(text_);
  for (NormalizedImportRecord& row : rows) each_member(row, reader);
  return rows;
}

}  // namespace quillmar

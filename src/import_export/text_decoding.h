// The decoding of an import file's bytes: a byte-order mark picks the label
// and the encoding, a second mark behind it switches the encoding, and any
// malformed sequence refuses the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

struct DecodedImportText {
  // "UTF-8", "UTF-8 BOM", "UTF-16 LE" or "UTF-16 BE": from the first mark only.
  std::string_view label;
  // The text without its marks: a view into the bytes for UTF-8 (validated in
  // place) or into `decoded` for UTF-16.
  std::string_view text;
  std::string decoded;

  DecodedImportText() = default;
  DecodedImportText(const DecodedImportText&) = delete;
  DecodedImportText& operator=(const DecodedImportText&) = delete;
  DecodedImportText(DecodedImportText&& other) noexcept;
  DecodedImportText& operator=(DecodedImportText&&) = delete;
  // Wipes `decoded`.
  ~DecodedImportText();
};

// Decodes `bytes`, which must outlive the result; "import_encoding_unsupported"
// for invalid UTF-8, an odd trailing byte or an unpaired surrogate in UTF-16.
Result<DecodedImportText> decode_import_bytes(std::string_view bytes);

// The same decoding over bytes that come in pieces, giving the text of the
// complete characters of each piece.
class ImportTextDecoder {
 public:
  ImportTextDecoder() = default;
  ImportTextDecoder(const ImportTextDecoder&) = delete;
  ImportTextDecoder& operator=(const ImportTextDecoder&) = delete;
  ~ImportTextDecoder();

  // Appends the decoded text to `out`; false on a malformed sequence. With
  // `last`, what was held back must complete.
  bool feed(std::string_view bytes, bool last, std::string& out);
  // Known once the first bytes have been fed.
  std::string_view label() const { return label_; }

 private:
  std::vector<char, WipingAllocator<char>> held_;
  std::string_view label_ = "UTF-8";
  int encoding_ = 0;  // 0 UTF-8, 1 UTF-16 LE, 2 UTF-16 BE
  bool started_ = false;
};

}  // namespace quillmar

// A vault file's plain header from the two ends of the file, for a listing
// of many files that must not read a large vault whole: the sealed
// document's text, the one member that grows, lies between them and is left
// out. Nothing is decrypted and the sealed text is not checked.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "storage/vault_file.h"

namespace quillmar {

// How much of each end a header read takes; a header is a few kilobytes.
inline constexpr std::size_t kVaultHeaderWindow = std::size_t{64} << 10;

// The file read as VaultFile::from_json_bytes reads it, with data_ciphertext
// empty. `tail` empty: `head` is the whole file. Otherwise `head` is the
// file's start and `tail` its end, and the text between them must be the
// inside of data_ciphertext: a header that does not fit in `head`, or a
// sealed text that is not base64 where it is seen, is refused.
Result<VaultFile> vault_header_from_ends(std::string_view head, std::string_view tail);

}  // namespace quillmar

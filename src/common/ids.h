// Identifiers and raw randomness from the operating system.
#pragma once

#include <span>
#include <string>

namespace quillmar {

// Fills `out` from getrandom(2); aborts the process if the source fails, since
// nothing secret may be made from weaker bytes.
void random_bytes(std::span<unsigned char> out);

// A random RFC 4122 version 4 UUID, 36 lowercase characters in 8-4-4-4-12 form.
std::string new_uuid_v4();

}  // namespace quillmar

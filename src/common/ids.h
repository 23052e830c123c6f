// Identifiers and raw randomness from the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace quillmar {

// Fills `out` from getrandom(2); aborts the process if the source fails, since
// nothing secret may be made from weaker bytes.
void random_bytes(std::span<unsigned char> out);

// A random RFC 4122 version 4 UUID, 36 lowercase characters in 8-4-4-4-12 form.
std::string new_uuid_v4();

// UUIDs as new_uuid_v4 makes them, their random bytes drawn from the system a
// block at a time: a caller that makes a hundred thousand at once (an import)
// then makes one system call per block instead of one per UUID. Kept by that
// caller for the one run, so that no two processes share a block.
class UuidBatch {
 public:
  UuidBatch() = default;
  // A copy would hand out the same UUIDs again.
  UuidBatch(const UuidBatch&) = delete;
  UuidBatch& operator=(const UuidBatch&) = delete;

  std::string next();

 private:
  static constexpr std::size_t kPerBlock = 256;
  std::array<unsigned char, 16 * kPerBlock> block_{};
  std::size_t used_ = block_.size();
};

}  // namespace quillmar

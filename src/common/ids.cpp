/*
 * Turns bytes from the kernel's random source into version 4 UUID text, either one draw per UUID
 * or through a block that successive calls use up.
 */
#include "common/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillmar {

void random_bytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Large requests come back in parts and signals can interrupt the call.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in to keep a stale error out of the message.
    const int error = got < 0 ? errno : EIO;
    std::fprintf(stderr,
                 "quillmar: the system random source did not provide %zu random bytes: %s\n",
                 out.size() - filled, std::strerror(error));
    std::abort();
  }
}

namespace {

// Sets the version and variant bits of 16 random bytes and writes them in
// 8-4-4-4-12 form.
std::string format_uuid_v4(std::span<unsigned char, 16> bytes) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  // 32 digits and 4 hyphens; the hyphens are already in place, so the loop only steps over them,
  // at offsets 8, 13, 18 and 23.
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[bytes[i] >> 4];
    out[at++] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes;
  random_bytes(bytes);
  return format_uuid_v4(bytes);
}

std::string UuidBatch::next() {
  // True on the first call too, as used_ starts at the block's size; steps of 16 through 4096
  // bytes land exactly on the end.
  if (used_ == block_.size()) {
    random_bytes(block_);
    used_ = 0;
  }
  const std::span<unsigned char, 16> bytes(block_.data() + used_, 16);
  used_ += 16;
  return format_uuid_v4(bytes);
}

}  // namespace quillmar

// A random source that answers each 4-byte draw with the next scripted number,
// so the rules can be checked draw by draw.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "password_generator/random_selection.h"

namespace quillmar::testing {

class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}

  // Valid while this object lives.
  RandomSource source() {
    return [this](std::span<unsigned char> out) {
      EXPECT_EQ(out.size(), 4u) << "every draw asks for exactly 4 bytes";
      if (used_ >= draws_.size()) {
        // Falls back to the real source so a bad script cannot loop forever.
        ADD_FAILURE() << "draw " << used_ << " is past the script";
        os_random_source()(out);
        ++used_;
        return;
      }
      const std::uint32_t x = draws_[used_++];
      for (std::size_t i = 0; i < out.size() && i < 4; ++i) {
        out[i] = static_cast<unsigned char>(x >> (8 * i));
      }
    };
  }

  std::size_t used() const { return used_; }
  std::size_t size() const { return draws_.size(); }

 private:
  std::vector<std::uint32_t> draws_;
  std::size_t used_ = 0;
};

// A 32-bit draw that secure_random_index(n) accepts and maps to `index`
// (anything at or above n is never in the rejected low range).
inline std::uint32_t pick(std::size_t n, std::size_t index) {
  return static_cast<std::uint32_t>(n * 1000 + index);
}

}  // namespace quillmar::testing

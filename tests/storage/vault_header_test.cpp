/*
 * Checks that a vault's header can be rebuilt from the first and last window of its file, with the
 * sealed text left empty. One test cuts a large written file into head and tail and compares the
 * result with the record minus its sealed text, then does the same with a small file passed whole.
 * The other damages one or both ends and expects a refusal.
 */
#include "storage/vault_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// A version-2 file whose sealed text is `sealed_size` bytes of base64.
VaultFile large_file(std::size_t sealed_size) {
  VaultFile file = sample_v2_file();
  file.display_name = "家庭保险箱";
  file.display_name_tag = std::string(64, 'a');
  file.generation = 7;
  file.data_ciphertext.assign(sealed_size, 'Q');
  // Four characters replace four, so the size stays as asked for; this needs a sealed_size of at
  // least 7.
  file.data_ciphertext.replace(sealed_size / 2, 4, "a+/=");
  return file;
}

VaultFile header_of(VaultFile file) {
  file.data_ciphertext.clear();
  return file;
}

TEST(VaultHeaderFromEnds, ReadsTheHeaderAndTheMembersAfterTheSealedText) {
  const VaultFile file = large_file(std::size_t{3} << 20);
  const std::string text = *file.write_json_pretty();
  // With more than two windows of text the ends cannot overlap, so part of the middle is truly
  // absent from the input.
  ASSERT_GT(text.size(), 2 * kVaultHeaderWindow);
  const std::string head = text.substr(0, kVaultHeaderWindow);
  const std::string tail = text.substr(text.size() - kVaultHeaderWindow);

  auto header = vault_header_from_ends(head, tail);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(*header, header_of(file));
  EXPECT_EQ(header->data_key_derivation_version, 1u) << "the member after the sealed text";
  EXPECT_TRUE(header->validate());

  // A small file comes whole.
  const VaultFile small = large_file(100);
  auto whole = vault_header_from_ends(*small.write_json_pretty(), "");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, header_of(small));
}

TEST(VaultHeaderFromEnds, RefusesEndsThatAreNotAHeaderAndASealedText) {
  const std::string text = *large_file(std::size_t{1} << 20).write_json_pretty();
  const std::string head = text.substr(0, kVaultHeaderWindow);
  const std::string tail = text.substr(text.size() - kVaultHeaderWindow);
  // 20 is the length of the searched text, so sealed_at is the first character of the sealed text.
  const auto sealed_at = head.find(R"("data_ciphertext": ")") + 20;
  struct Case {
    const char* name;
    std::string head;
    std::string tail;
  };
  // The small replacements are as long as what they replace, seven characters and two, so those
  // ends keep their window size and only their content can cause the refusal.
  const Case cases[] = {
      {"the header does not fit in the head", head.substr(0, 200), tail},
      {"a quote inside the sealed text's start",
       std::string(head).replace(sealed_at + 10, 7, R"(","x":")"), tail},
      {"an escape inside the sealed text's end", head, std::string(tail).replace(10, 2, R"(\")")},
      {"no end of the sealed text in the tail", head, std::string(kVaultHeaderWindow, 'Q')},
      {"a head that is not a vault file", std::string(kVaultHeaderWindow, '\0'), tail},
      {"zeros at both ends", std::string(kVaultHeaderWindow, '\0'),
       std::string(kVaultHeaderWindow, '\0')},
      {"a whole file that is not one", "{\"format\":", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(vault_header_from_ends(c.head, c.tail)) << c.name;
  }
}

}  // namespace
}  // namespace quillmar

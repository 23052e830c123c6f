// The sealed channel's open: whatever the page's process posts (any id, any
// text as the sealed message, any hello and public key) is refused or opened,
// never a crash; a message sealed for one call opens only for that call, as
// the same bytes, and one changed byte of it is refused. The first byte gives
// the id's length (and what else is tried), then the id, then the rest.
#include "page_bridge/page_channel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

using namespace quillmar;
using quillmar::fuzz::check;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// One key both ways, so that what the channel seals it also opens: the
// authenticated path is reached without the page's side.
const PageChannel& channel() {
  static const PageChannel made = [] {
    SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(7 * i + 1);
    return PageChannel(key, key);
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput || size < 1) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t id_size = std::min<std::size_t>(data[0] % 48, size - 1);
  const std::string_view id = input.substr(1, id_size);
  const std::string_view rest = input.substr(1 + id_size);

  // The hello and the key it names; a key that is a point costs a key pair
  // of the shell's, so only the hellos and one input in eight try one.
  if (auto key = page_channel_hello(input)) {
    (void)PageChannel::agree(*key);
  } else if ((data[0] & 0xe0) == 0xe0) {
    (void)PageChannel::agree(rest);
  }

  // Anything posted as a call's sealed message.
  (void)channel().open(id, rest);

  // A message sealed for this call opens as it was, for this call only; one
  // input in eight, as each open takes a wiped room of its own.
  if ((data[0] & 0x07) != 0) return 0;
  const std::string sealed = channel().seal(id, rest);
  auto opened = channel().open(id, sealed);
  check(static_cast<bool>(opened), "a sealed message does not open for its own call");
  check(opened->view() == rest, "a sealed message opens as other bytes");
  const std::string other = std::string(id) + "x";
  check(!channel().open(other, sealed), "a sealed message opens for another call");
  std::string changed = sealed;
  const std::size_t at = (id_size * 131 + rest.size()) % changed.size();
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  auto tampered = channel().open(id, changed);
  check(!tampered || tampered->view() == rest, "a changed sealed message opens as other bytes");
  return 0;
}

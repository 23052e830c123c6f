// What the remote-unlock service answers and what this device keeps of it:
// the challenge and release answers and the device file. The first byte
// picks the reader, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "fuzz_check.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/key_share_release.h"

using quillmar::fuzz::check;

namespace {

void challenge(std::string_view body) {
  auto read = quillmar::read_remote_unlock_challenge_response(body);
  if (!read) return;
  // Whatever was read signs or is refused; it never crashes the signer.
  (void)quillmar::sign_remote_unlock_challenge("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=",
                                               read->challenge);
}

void release(std::string_view body) {
  auto read = quillmar::read_remote_unlock_release_response(body);
  if (!read) return;
  quillmar::VaultData data;
  quillmar::merge_remote_login_attempts(data, *read, std::nullopt);
  check(data.login_history.size() <= 1000, "the history grew beyond 1000 entries");
  // Ordered by the time each stamp names, not by its text ("Z" and "z", offsets).
  std::optional<quillmar::TimePoint> previous;
  for (const auto& entry : data.login_history) {
    const auto when = quillmar::parse_rfc3339(entry.occurred_at);
    check(when.has_value(), "an attempt whose time does not parse was taken");
    check(!previous || *previous >= *when, "the history is not newest first");
    previous = when;
  }
}

void device_file(std::string_view bytes) {
  auto store = quillmar::LocalDeviceStore::from_json_bytes(bytes);
  if (!store) return;
  // What is written reads back as the same store.
  auto again = quillmar::LocalDeviceStore::from_json_bytes(store->write_json_pretty());
  check(bool(again), "a written device file does not read back");
  check(again->devices.size() == store->devices.size(), "the device file lost entries");
  for (const auto& [vault_id, credential] : store->devices) {
    auto found = again->devices.find(vault_id);
    check(found != again->devices.end(), "a vault id did not survive the round trip");
    check(found->second.device_id == credential.device_id &&
              found->second.device_public_key == credential.device_public_key &&
              found->second.device_private_key.view() == credential.device_private_key.view(),
          "a credential changed in the round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      challenge(body);
      break;
    case 1:
      release(body);
      break;
    default:
      device_file(body);
      break;
  }
  return 0;
}

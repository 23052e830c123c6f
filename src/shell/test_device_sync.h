// Builds with test hooks only: a stand-in for remote unlock's device
// authorisation, so that window tests can switch hosted sync on before the
// remote-unlock library exists. The environment variable names a JSON file
// {"device_id": "...", "backup_upload_token": "...", "device_sync_token": "..."}.
#pragma once

#ifdef QUILLMAR_TEST_HOOKS

#include <memory>

#include "storage/remote_unlock_access.h"

namespace quillmar {

inline constexpr const char* kTestDeviceSyncFileVariable = "QUILLMAR_TEST_DEVICE_SYNC_FILE";

// The stand-in the file describes: this device holds a credential with the
// file's device id for every vault, and every device-authorisation request
// (and the bootstrap, which also stores them) answers the file's token pair.
// None when the variable is unset, or the file cannot be read (said on
// standard error).
std::unique_ptr<RemoteUnlockAccess> test_device_sync_from_environment();

}  // namespace quillmar

#endif

// The document's compact JSON with some members written by the caller
// (common/json/member_override.h): the same bytes as write_json of a copy whose
// overridden members held what the overrides write, without making the copy.
#pragma once

#include <span>
#include <string>

#include "common/json/member_override.h"
#include "document/elements.h"
#include "document/health_state.h"
#include "document/vault_data.h"

namespace quillmar {

void write_json_overriding(std::string& out, const Record& value,
                           std::span<const json::MemberOverride> overrides);
void write_json_overriding(std::string& out, const RecycleBinEntry& value,
                           std::span<const json::MemberOverride> overrides);
void write_json_overriding(std::string& out, const VaultDraft& value,
                           std::span<const json::MemberOverride> overrides);
void write_json_overriding(std::string& out, const VaultData& value,
                           std::span<const json::MemberOverride> overrides);
void write_json_overriding(std::string& out, const PasswordHealthState& value,
                           std::span<const json::MemberOverride> overrides);

}  // namespace quillmar

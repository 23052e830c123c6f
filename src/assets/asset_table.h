// The embedded web-UI files: a table generated at build time from the
// front-end build output (tools/embed_assets), sorted by request path, each
// file Brotli-compressed, with the script the shell injects into every page.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/app_context.h"

namespace quillmar {

namespace generated_assets {
// One row as the generator writes it.
struct GeneratedAsset {
  const char* path;
  const char* mime_type;
  const char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // decompressed
};
// Defined by the generated source.
extern const GeneratedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char kInjectedScript[];
extern const std::size_t kInjectedScriptSize;
extern const char kInjectedScriptHash[];
}  // namespace generated_assets

// The table compiled into this program; lives for the process.
const EmbeddedAssets& embedded_assets();
// Its rows, sorted by path.
std::span<const EmbeddedAsset> embedded_asset_list();

// The page bridge script injected into every page of the app's own scheme.
std::string_view injected_script();

// The decompressed bytes of one file.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace quillmar

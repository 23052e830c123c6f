/*
 * Serves the embedded web files from one process-wide table built on first use out of the
 * generated rows. Lookups and listings hand out rows that point at the still-compressed bytes;
 * decompression is a separate step that takes such a row. The row's address leads back to its
 * generated entry and so to its decompressed size, which is why the table keeps the generated
 * order and never changes once built.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace quillmar {

namespace {

// The largest file we embed is about a megabyte; the cap keeps a damaged
// table from asking for a huge buffer.
constexpr std::size_t kMaxAssetSize = 64 * 1024 * 1024;

class GeneratedAssetTable final : public EmbeddedAssets {
 public:
  GeneratedAssetTable() {
    namespace g = generated_assets;
    entries_.reserve(g::kAssetCount);
    for (std::size_t i = 0; i < g::kAssetCount; ++i) {
      entries_.push_back({g::kAssets[i].path, g::kAssets[i].mime_type,
                          reinterpret_cast<const std::uint8_t*>(g::kAssets[i].brotli),
                          g::kAssets[i].brotli_size});
    }
  }

  // The binary search relies on the generated rows being sorted by path. A missing leading slash
  // is added first, so "index.html" finds "/index.html" and an empty path looks up "/".
  const EmbeddedAsset* find(std::string_view path) const override {
    std::string key;
    if (path.empty() || path.front() != '/') {
      key = "/";
    }
    key += path;
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
    return it != entries_.end() && it->path == key ? &*it : nullptr;
  }

  std::span<const EmbeddedAsset> list() const { return entries_; }

  std::string_view global_script_hash() const override {
    return generated_assets::kInjectedScriptHash;
  }

  // The row's position in entries_ is also its index in kAssets, so reordering or filtering
  // entries_ would return the wrong size.
  std::size_t decompressed_size(const EmbeddedAsset& asset) const {
    const auto index = static_cast<std::size_t>(&asset - entries_.data());
    return index < entries_.size() ? generated_assets::kAssets[index].size : 0;
  }
  // Tests the address, not the content: a copy of a row is not owned and is decoded without a
  // known size.
  bool owns(const EmbeddedAsset& asset) const {
    return &asset >= entries_.data() && &asset < entries_.data() + entries_.size();
  }

 private:
  std::vector<EmbeddedAsset> entries_;
};

const GeneratedAssetTable& table() {
  static const GeneratedAssetTable instance;
  return instance;
}

}  // namespace

const EmbeddedAssets& embedded_assets() { return table(); }

std::span<const EmbeddedAsset> embedded_asset_list() { return table().list(); }

std::string_view injected_script() {
  return {generated_assets::kInjectedScript, generated_assets::kInjectedScriptSize};
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // Rows of our own table carry their size; others are decoded in steps.
  std::size_t expected = table().owns(asset) ? table().decompressed_size(asset) : 0;
  if (expected > kMaxAssetSize) return fail("asset too large");
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder unavailable");
  // With no known size the buffer starts at 4096 bytes and doubles when full: 8192, 16384, up to
  // kMaxAssetSize.
  out.resize(expected > 0 ? expected : 4096);
  const uint8_t* next_in = asset.brotli;
  std::size_t available_in = asset.brotli_size;
  std::size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) {
      if (out.size() >= kMaxAssetSize) break;
      out.resize(std::min(out.size() * 2, kMaxAssetSize));
    }
    // Taken afresh on each pass, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    std::size_t available_out = out.size() - written;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated input, output beyond the cap and bytes left after the stream's end all fail here.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("damaged asset " + std::string(asset.path));
  }
  out.resize(written);
  return out;
}

}  // namespace quillmar

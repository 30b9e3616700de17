/*
 * Looks up embedded files by request path and unpacks them on demand. The lookup is a linear
 * search with a fallback to the index page, and unpacking trusts the recorded size only if the
 * decoder confirms it.
 */
#include "host/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace velmor::host {

namespace {

const asset* exact(std::span<const asset> table, std::string_view path) {
  const auto it = std::ranges::find(table, path, &asset::path);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

const asset* find_asset(std::span<const asset> table, std::string_view path) {
  if (path.empty() || path == "/") return exact(table, "/index.html");
  // An exact match wins before the fallback. Failing that, /tables/4 has no dot in its last
  // segment and gets the index page, while a missing /assets/a.js gives null.
  if (const asset* a = exact(table, path)) return a;
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) return exact(table, "/index.html");
  return nullptr;
}

std::expected<std::string, std::string> decompress(const asset& a) {
  std::string out(a.size, '\0');
  // On input this is the room in the buffer, on return the number of bytes written.
  std::size_t decoded = out.size();
  const auto rc = BrotliDecoderDecompress(a.compressed.size(),
                                          reinterpret_cast<const uint8_t*>(a.compressed.data()),
                                          &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.size) {
    return std::unexpected("embedded asset " + std::string(a.path) + " is damaged");
  }
  return out;
}

}  // namespace velmor::host

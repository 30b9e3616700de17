#pragma once
// The interface build embedded in the program: each file Brotli-compressed, looked up by its path.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmor::host {

struct asset {
  std::string_view path;        // "/index.html", "/assets/index-3f2a.js"
  std::string_view media_type;  // sent as Content-Type
  std::string_view compressed;  // Brotli stream
  std::size_t size;             // bytes after decompression
};

// The table the build generates from the interface's output directory.
std::span<const asset> embedded_assets();

// The asset served for a request path: "/" is the index page, and a path without a file extension
// that names no asset is a route of the single-page interface, answered with the index page too.
const asset* find_asset(std::span<const asset> table, std::string_view path);

std::expected<std::string, std::string> decompress(const asset& a);

}  // namespace velmor::host

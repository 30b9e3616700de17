// Serving the embedded interface build: which asset a request path gets, and decompression.
#include <gtest/gtest.h>

#include "host/assets.h"

namespace velmor::testing {
namespace {

// "hello velmor", compressed with the brotli tool.
constexpr char hello_br[] = "\x8f\x05\x80\x68\x65\x6c\x6c\x6f\x20\x76\x65\x6c\x6d\x6f\x72\x03";
constexpr host::asset table[] = {
    {"/index.html", "text/html; charset=utf-8", {hello_br, sizeof hello_br - 1}, 12},
    {"/assets/app.js", "text/javascript; charset=utf-8", {hello_br, sizeof hello_br - 1}, 12},
    {"/broken.js", "text/javascript; charset=utf-8", {hello_br, 5}, 12},
    {"/wrong-size.js", "text/javascript; charset=utf-8", {hello_br, sizeof hello_br - 1}, 11},
};

TEST(assets_test, RequestPathsFindTheirAssetOrTheIndexPage) {
  struct lookup {
    const char* path;
    const char* served;  // nullptr: not found
  };
  const lookup cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      // Routes of the single-page interface have no extension: the index page answers them.
      {"/hall", "/index.html"},
      {"/settings/lights", "/index.html"},
      {"/assets/missing.js", nullptr},
      {"/favicon.ico", nullptr},
      {"/Index.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const host::asset* a = host::find_asset(table, c.path);
    if (c.served == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->path, c.served);
    }
  }
  EXPECT_EQ(host::find_asset({}, "/"), nullptr);
}

TEST(assets_test, DecompressesAndRejectsDamagedData) {
  EXPECT_EQ(host::decompress(table[0]), "hello velmor");
  EXPECT_FALSE(host::decompress(table[2]));
  EXPECT_FALSE(host::decompress(table[3]));
}

}  // namespace
}  // namespace velmor::testing

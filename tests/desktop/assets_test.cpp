/*
 * Checks how the files behind the window's page are looked up, typed and unpacked. Lookup runs
 * against a small hand-made table, while the last test walks the real embedded bundle and joins
 * the steps: find_asset yields the gzip bytes with their recorded size, and gunzip takes that size
 * as its output limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace vellumdock::shell {
namespace {

// Apart from the root forms and one leading slash, a request must equal the stored path exactly:
// dot segments, doubled slashes, queries, backslashes and other letter case are not normalised but
// miss.
TEST(Assets, RequestPathsResolveToTheBundleOrNothing) {
  const std::string packed = gzip("x");
  // The span does not own its bytes, so packed has to outlive the table.
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  const Asset table[] = {{"index.html", bytes, 1}, {"icons/app.png", bytes, 1}};
  struct Case {
    const char* request;
    const char* expect;  // null: not found
  } cases[] = {
      {"/", "index.html"},          {"", "index.html"},      {"/index.html", "index.html"},
      {"/icons/app.png", "icons/app.png"}, {"/missing.js", nullptr}, {"/icons/../index.html", nullptr},
      {"/./index.html", nullptr},   {"//index.html", nullptr}, {"/index.html?x=1", nullptr},
      {"/icons\\app.png", nullptr}, {"/ICONS/app.png", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* found = find_asset(table, c.request);
    if (c.expect) {
      ASSERT_NE(found, nullptr) << c.request;
      EXPECT_EQ(found->path, c.expect) << c.request;
    } else {
      EXPECT_EQ(found, nullptr) << c.request;
    }
  }
}

TEST(Assets, MimeTypesFollowTheExtension) {
  EXPECT_EQ(mime_type("index.html"), "text/html");
  EXPECT_EQ(mime_type("a/b.JS"), "text/javascript");
  EXPECT_EQ(mime_type("s.css"), "text/css");
  EXPECT_EQ(mime_type("f.woff2"), "font/woff2");
  EXPECT_EQ(mime_type("i.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("noext"), "application/octet-stream");
}

TEST(Assets, GzipRoundTripsAndRefusesCorruptOrOversizedData) {
  std::string text(100000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  std::string packed = gzip(text);
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  auto back = gunzip(bytes, text.size());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, text);
  // One byte too little room (99999 for 100000) is an error, not a shortened result.
  EXPECT_FALSE(gunzip(bytes, text.size() - 1));
  EXPECT_FALSE(gunzip(bytes.first(bytes.size() / 2), text.size()));
  std::string broken = packed;
  broken[broken.size() / 2] ^= 0x55;
  EXPECT_FALSE(gunzip(std::span(reinterpret_cast<const unsigned char*>(broken.data()), broken.size()), text.size()));
}

TEST(Assets, TheBundleHoldsThePageAndEveryFileInflates) {
  AssetTable bundle = embedded_assets();
  ASSERT_NE(find_asset(bundle, "/"), nullptr);
  for (const Asset& a : bundle) {
    auto data = gunzip(a.gzip, a.size);
    ASSERT_TRUE(data) << a.path;
    // The limit bounds the output from above, so this catches an entry that inflates to less than
    // its recorded size.
    EXPECT_EQ(data->size(), a.size) << a.path;
  }
  auto index = gunzip(find_asset(bundle, "/")->gzip, find_asset(bundle, "/")->size);
  EXPECT_NE(index->find("<script src=\"main.js\"></script>"), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::shell

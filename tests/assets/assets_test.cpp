/*
 * Checks the page assets built into the program against the fixture files they come from: each
 * known path must give the bytes on disk and the right content type, and paths that merely
 * resemble one must give nothing. Content types are also tried on paths the table does not hold,
 * and a table made by hand shows that undecodable bytes end the process.
 */
#include "core/assets/assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace parlivo::assets {
namespace {

const std::filesystem::path kFixturePage =
    std::filesystem::path(PARLIVO_SOURCE_DIR) / "tests/assets/fixture-page";

std::string read_fixture(const std::string& relative) {
  std::ifstream input(kFixturePage / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, ServesEveryFileOfTheFolderDecompressedWithItsContentType) {
  struct Case {
    const char* path;
    const char* file;
    const char* mime_type;
  };
  for (const Case& c : std::array<Case, 4>{{
           {"/index.html", "index.html", "text/html"},
           {"/assets/page.js", "assets/page.js", "text/javascript"},
           {"/assets/style.css", "assets/style.css", "text/css"},
           {"/assets/LICENSE", "assets/LICENSE", "application/octet-stream"},
       }}) {
    const auto resource = fetch_resource(c.path);
    ASSERT_TRUE(resource.has_value()) << c.path;
    EXPECT_EQ(resource->bytes, read_fixture(c.file)) << c.path;
    EXPECT_EQ(resource->mime_type, c.mime_type) << c.path;
  }
  // The loop proves that the four files are served; the count proves that the table holds no fifth
  // one.
  EXPECT_EQ(page_assets().size(), 4u);
}

TEST(PageAssets, RootServesTheSameMarkupAsIndex) {
  const auto root = fetch_resource("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root, fetch_resource("/index.html"));
  EXPECT_EQ(root->mime_type, "text/html");
}

TEST(PageAssets, PathsOutsideTheTableGiveNothing) {
  // Lookup is an exact match: case, slashes, queries and dot segments are not normalised, so
  // "/assets/../index.html" does not reach "/index.html".
  for (const char* path :
       {"", "index.html", "/index.htm", "/INDEX.HTML", "/assets", "/assets/", "/missing.js",
        "/../index.html", "/assets/../index.html", "/index.html?x=1", "//index.html"}) {
    EXPECT_FALSE(fetch_resource(path).has_value()) << path;
  }
}

TEST(ContentTypeFor, FollowsTheExtensionOfTheLastPathSegment) {
  struct Case {
    const char* path;
    const char* mime_type;
  };
  // Only the last extension of the last segment counts, in lower case: "/a.js/readme" has none,
  // and "/archive.html.gz" goes by "gz".
  for (const Case& c : std::array<Case, 8>{{
           {"/index.html", "text/html"},
           {"/assets/index-CNg-pDnT.css", "text/css"},
           {"/assets/index-DyljRDQg.js", "text/javascript"},
           {"/icon.svg", "image/svg+xml"},
           {"/a.js/readme", "application/octet-stream"},
           {"/archive.html.gz", "application/octet-stream"},
           {"/Index.HTML", "application/octet-stream"},
           {"/", "application/octet-stream"},
       }}) {
    EXPECT_EQ(content_type_for(c.path), c.mime_type) << c.path;
  }
}

TEST(FetchResourceDeathTest, StopsOnBytesThatDoNotDecodeToTheRecordedSize) {
  static constexpr unsigned char kNotBrotli[] = {0xff, 0xff, 0xff, 0xff};
  // The request for "/" must reach the "/index.html" entry, whose four bytes cannot decode to the
  // 12 recorded.
  const std::array table{EmbeddedAsset{"/index.html", kNotBrotli, 12}};
  EXPECT_DEATH(fetch_resource(table, "/"), "corrupt");
}

}  // namespace
}  // namespace parlivo::assets

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/path.h"

TEST(PathTest, Normalisation) {
  struct Row {
    const char* in;
    const char* text;
    std::vector<uint64_t> slashes;
    bool absolute;
  } rows[] = {
      {"", "", {}, false},       {"/", "", {}, false},
      {"//", "", {}, false},     {"a//b///c/", "a/b/c", {1, 3}, false},
      {"///x", "/x", {0}, true}, {"/a/b", "/a/b", {0, 2}, true},
  };
  for (const auto& r : rows) {
    Path p(r.in);
    EXPECT_EQ(p.pathStr, r.text) << r.in;
    EXPECT_EQ(p.slashPositions, r.slashes) << r.in;
    EXPECT_EQ(p.IsAbsolute(), r.absolute) << r.in;
  }
  Path x("///x");
  ASSERT_EQ(x.NumElements(), 1u);
  EXPECT_EQ(x.Element(0), "x");
  Path rel("a/bc/d");
  ASSERT_EQ(rel.NumElements(), 3u);
  EXPECT_EQ(rel.Element(0), "a");
  EXPECT_EQ(rel.Element(1), "bc");
  EXPECT_EQ(rel.Element(2), "d");
  Path u("x");
  u.pathStr = "//p//q//";
  u.UpdateSlashPositions();
  EXPECT_EQ(u.pathStr, "/p/q");
  EXPECT_EQ(u.slashPositions, (std::vector<uint64_t>{0, 2}));
}

TEST(PathTest, Dirname) {
  EXPECT_EQ(Path("/a/b").dirname().pathStr, "/a");
  EXPECT_EQ(Path("/a").dirname().pathStr, "");
  EXPECT_EQ(Path("a").dirname().pathStr, "");
  EXPECT_EQ(Path("a/b/c").dirname().slashPositions, (std::vector<uint64_t>{1}));
}

TEST(PathTest, Append) {
  Path a("a");
  a /= "";
  EXPECT_EQ(a.pathStr, "a");
  try {
    a /= "/b";
    FAIL() << "absolute element accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Can't concatenate absolute path; Base: a Concatenated path: /b.");
  }
  EXPECT_EQ(a.pathStr, "a");
  Path e;
  e /= "/b//";
  EXPECT_EQ(e.pathStr, "/b");
  EXPECT_EQ(e.slashPositions, (std::vector<uint64_t>{0}));
  Path raw("a");
  raw /= "b//c/";
  EXPECT_EQ(raw.pathStr, "a/b//c/");
  EXPECT_EQ(raw.slashPositions, (std::vector<uint64_t>{1, 3, 4, 6}));
  Path ab("a/b");
  ab /= std::string("c");
  Path abc("a/b/c");
  EXPECT_EQ(ab.pathStr, abc.pathStr);
  EXPECT_EQ(ab.slashPositions, abc.slashPositions);
}

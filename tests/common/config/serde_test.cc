#include "common/config/serde.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TextMap = std::map<std::string, std::string>;

TextMap Read(const std::string& text, TextMap out = {}) {
  serde::FromBuf(text.data(), static_cast<int>(text.size()), out);
  return out;
}

TEST(SerdeFromBuf, LinesAsTheyRead) {
  struct Case {
    const char* name;
    std::string text;
    TextMap want;
  };
  const Case cases[] = {
      {"further '=' belong to the value", "a=b=c", {{"a", "b=c"}}},
      {"blanks and CR trimmed", " k = v \r", {{"k", "v"}}},
      {"key alone", "k", {{"k", ""}}},
      {"empty key", "=v", {{"", "v"}}},
      {"blanks only", "   ", {{"", ""}}},
      {"empty lines yield nothing", "\n\na=1\n\n", {{"a", "1"}}},
      {"comment skipped", "#k=v", {}},
      {"only the first byte makes a comment", " #k=v", {{"#k", "v"}}},
      {"the last line of a key wins", "k=1\nk=2", {{"k", "2"}}},
      {"last line without LF", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"CR LF as LF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"tabs trimmed, inner blanks kept", "\tk x\t=\t v w \t", {{"k x", "v w"}}},
      {"empty buffer", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.name;
}

TEST(SerdeFromBuf, KeepsWhatTheTextDoesNotName) {
  TextMap before{{"a", "old"}, {"b", "kept"}};
  EXPECT_EQ(Read("a=new\n", before), (TextMap{{"a", "new"}, {"b", "kept"}}));
  EXPECT_EQ(Read("", before), before);
  TextMap out = before;
  serde::FromBuf(nullptr, 0, out);
  EXPECT_EQ(out, before);
  // Only `len` bytes count, whatever follows them.
  std::string text = "a=1\nb=2";
  out.clear();
  serde::FromBuf(text.data(), 4, out);
  EXPECT_EQ(out, (TextMap{{"a", "1"}}));
}

TEST(SerdeToStr, WritesInByteOrderAndDropsWhatCannotReadBack) {
  EXPECT_EQ(serde::ToStr({}), "");
  EXPECT_EQ(serde::ToStr({{"a", "b"}, {"B", "c"}}), "B=c\na=b\n");
  EXPECT_EQ(serde::ToStr({{"", "x"}}), "\n");
  EXPECT_EQ(serde::ToStr({{"#a", "b"}}), "#a\n");
  EXPECT_TRUE(Read(serde::ToStr({{"", "x"}, {"#a", "b"}})).empty());
}

TEST(SerdeToStr, WellFormedEntriesRoundTrip) {
  TextMap in{{"1A", "4,2,11,,11,12"}, {"10", "x=y"}, {"2", ""}, {"k v", "a b"}};
  EXPECT_EQ(Read(serde::ToStr(in)), in);
}

}  // namespace

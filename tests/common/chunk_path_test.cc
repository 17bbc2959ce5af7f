#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "common/exceptions.h"
#include "common/storage_tk.h"
#include "support/log_capture.h"
#include "support/test_dir.h"
#include "support/test_seed.h"

namespace {

struct Example {
  uint32_t owner;
  const char* peid;
  const char* text;  // GetFileChunkPath
  const char* path_obj;  // GetChunkDirChunkFilePath with an empty base
};

const Example kExamples[] = {
    {1000, "9F0C27D51A3B6E", "3E8/D51A/3/9F0C27D51A3B6E/C1", "3E8/D51A/3/9F0C27D51A3B6E/C1"},
    {255, "0123456789ABC", "FF/5678/9/0123456789ABC/C1", "FF/5678/9/0123456789ABC/C1"},
    {255, "0123456789AB", "FF/01234567/8/0123456789AB/C1", "FF/01234567/8/0123456789AB/C1"},
    {1000, "A1B2C3D4E5", "3E8/A1B2C3/D/A1B2C3D4E5/C1", "3E8/A1B2C3/D/A1B2C3D4E5/C1"},
    {4294967295u, "ABCDE", "FFFFFFFF/A/B/ABCDE/C1", "FFFFFFFF/A/B/ABCDE/C1"},
    {0, "ROOT", "0/0/R/ROOT/C1", "0/0/R/ROOT/C1"},
    {7, "abc", "7/abc/0/abc/C1", "7/abc/0/abc/C1"},
    {7, "", "7//0//C1", "7/0/C1"},
};

// Every name below `dir`, walked with the filtered reader, as relative paths.
void WalkFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (struct dirent* e = StorageTk::ReaddirFiltered(d)) {
    std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    struct stat st;
    ASSERT_EQ(lstat((root + "/" + child).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      WalkFiles(root, child, out);
    } else {
      out.push_back(child);
    }
  }
  closedir(d);
}

}  // namespace

TEST(ChunkPathTest, WorkedExamplesBothBuilders) {
  for (const auto& ex : kExamples) {
    PathInfo info{ex.owner, ex.peid};
    EXPECT_EQ(StorageTk::GetFileChunkPath(&info, "C1"), ex.text) << ex.peid;
    Path dir;
    std::string file;
    ASSERT_EQ(StorageTk::GetChunkDirChunkFilePath(&info, "C1", dir, file), ZarnErr_OK);
    EXPECT_EQ(file, ex.path_obj) << ex.peid;
    EXPECT_EQ(dir.pathStr + "/C1", file);
  }
}

TEST(ChunkPathTest, WorkedExamplesOnDiskWalkAndParseBack) {
  TestDir td;
  Path base(td.path());
  for (const auto& ex : kExamples) {
    PathInfo info{ex.owner, ex.peid};
    Path dir = base;
    std::string file;
    ASSERT_EQ(StorageTk::GetChunkDirChunkFilePath(&info, "C1", dir, file), ZarnErr_OK);
    unsigned mode = 0755;
    ASSERT_TRUE(StorageTk::CreatePathOnDisk(dir, false, &mode)) << dir.pathStr;
    std::ofstream(file) << "x";
  }
  // The reserved name never shows up in a walk.
  mkdir((td.path() + "/#zids#").c_str(), 0755);
  std::vector<std::string> found;
  WalkFiles(td.path(), "", found);
  ASSERT_EQ(found.size(), std::size(kExamples));
  for (const auto& ex : kExamples) {
    std::string want = Path(ex.path_obj).pathStr;
    bool seen = false;
    for (const auto& f : found) seen |= f == want;
    EXPECT_TRUE(seen) << want;
    PathInfo info{99, "junk"};
    std::string chunk;
    bool five = StorageTk::ParseChunkFilePath(want, info, chunk);
    if (*ex.peid == '\0') {
      // Without a parent entry id the path has three levels only.
      EXPECT_FALSE(five);
      continue;
    }
    EXPECT_TRUE(five);
    EXPECT_EQ(info.ownerId, ex.owner);
    EXPECT_EQ(info.parentEntryId, ex.peid);
    EXPECT_EQ(chunk, "C1");
  }
}

TEST(ChunkPathTest, HashLevels) {
  EXPECT_EQ(StorageTk::ChunkHashLevel2("0123456789AB"), "01234567");
  EXPECT_EQ(StorageTk::ChunkHashLevel2("0123456789ABC"), "5678");
  for (std::string id : {"ABCD", "ABCDE", "0123456789AB", "0123456789ABCDEFGHIJ"}) {
    EXPECT_EQ(StorageTk::ChunkHashLevel3(id), std::string(1, id[id.size() - 4])) << id;
  }
  EXPECT_EQ(StorageTk::ChunkHashLevel3("abc"), "0");
}

TEST(ChunkPathTest, ParserTolerance) {
  LogCapture cap(LogInfo);
  for (const char* p :
       {"3E8/D51A/3/9F0C27D51A3B6E/C1", "/3E8/D51A/3/9F0C27D51A3B6E/C1/", "3E8//D51A/3///9F0C27D51A3B6E/C1"}) {
    PathInfo info;
    std::string chunk;
    EXPECT_TRUE(StorageTk::ParseChunkFilePath(p, info, chunk)) << p;
    EXPECT_EQ(info.ownerId, 1000u);
    EXPECT_EQ(info.parentEntryId, "9F0C27D51A3B6E");
    EXPECT_EQ(chunk, "C1");
  }
  EXPECT_FALSE(cap.Contains("Unexpected condition"));
  PathInfo info{5, "keep"};
  std::string chunk = "keep";
  EXPECT_FALSE(StorageTk::ParseChunkFilePath("A/B/C/D", info, chunk));
  EXPECT_TRUE(cap.Contains("Unexpected condition "));
  EXPECT_EQ(info.ownerId, 5u);
  EXPECT_EQ(info.parentEntryId, "keep");
  EXPECT_EQ(chunk, "keep");
  EXPECT_FALSE(StorageTk::ParseChunkFilePath("zz/B/C/D/E/F", info, chunk));
  EXPECT_EQ(info.ownerId, 0u);
  EXPECT_EQ(info.parentEntryId, "D");
  EXPECT_EQ(chunk, "E");
}

TEST(ChunkPathTest, BadIdsAreRefusedNotThrown) {
  std::string long_id(StorageTk::kMaxEntryIdLen + 1, 'a');
  std::string max_id(StorageTk::kMaxEntryIdLen, 'a');
  struct Row {
    std::string peid, chunk;
    bool ok;
  } rows[] = {
      {"/abs", "C1", false},
      {"../../x", "C1", false},
      {"..", "C1", false},
      {".", "C1", false},
      {"a/b", "C1", false},
      {std::string("a\0b", 3), "C1", false},
      {long_id, "C1", false},
      {"P", "", false},
      {"P", "..", false},
      {"P", ".", false},
      {"P", "x/y", false},
      {"P", long_id, false},
      {"P", std::string("\0", 1), false},
      {max_id, max_id, true},
      {"", "C1", true},
      {"...", "..a", true},
  };
  for (const auto& r : rows) {
    PathInfo info{1, r.peid};
    Path dir("base");
    std::string file = "unchanged";
    ZarnErr want = r.ok ? ZarnErr_OK : ZarnErr_InvalidArgument;
    ZarnErr got = ZarnErr_FatalError;
    EXPECT_NO_THROW(got = StorageTk::GetChunkDirChunkFilePath(&info, r.chunk, dir, file));
    EXPECT_EQ(got, want) << r.peid << " " << r.chunk;
    std::string text;
    EXPECT_EQ(StorageTk::GetFileChunkPath(&info, r.chunk, text), want);
    if (!r.ok) {
      EXPECT_EQ(dir.pathStr, "base");
      EXPECT_EQ(file, "unchanged");
      EXPECT_EQ(StorageTk::GetFileChunkPath(&info, r.chunk), "");
    }
  }
  EXPECT_EQ(StorageTk::ValidateEntryId(""), ZarnErr_InvalidArgument);
  EXPECT_EQ(StorageTk::ValidateEntryId("", true), ZarnErr_OK);
  EXPECT_EQ(StorageTk::ValidateEntryId("5A-1F2-3"), ZarnErr_OK);
}

// Any ids that pass the check build a path that stays below its base once
// resolved, and parse back to the same inputs.
TEST(ChunkPathTest, RandomIdsStayInsideAndRoundTrip) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  const std::string alphabet = "0123456789ABCDEFabcdef-._";
  const size_t lengths[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 254, 255};
  for (int i = 0; i < 2000; i++) {
    auto make = [&] {
      size_t n = lengths[rng() % std::size(lengths)];
      std::string s;
      for (size_t k = 0; k < n; k++) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    PathInfo info{static_cast<uint32_t>(rng()), make()};
    std::string chunk = make();
    bool valid = StorageTk::ValidateChunkIds(info, chunk) == ZarnErr_OK;
    std::string text;
    ASSERT_EQ(StorageTk::GetFileChunkPath(&info, chunk, text) == ZarnErr_OK, valid);
    if (!valid) continue;
    // Resolve "." and ".." levels lexically: the depth never drops below 0.
    int depth = 0;
    std::vector<std::string> levels;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      std::string lv = text.substr(start, end - start);
      if (lv == "..")
        depth--;
      else if (lv != "." && !lv.empty())
        depth++;
      ASSERT_GE(depth, 0) << text;
      start = end + 1;
    }
    PathInfo back;
    std::string back_chunk;
    ASSERT_TRUE(StorageTk::ParseChunkFilePath(text, back, back_chunk)) << text;
    EXPECT_EQ(back.ownerId, info.ownerId);
    EXPECT_EQ(back.parentEntryId, info.parentEntryId);
    EXPECT_EQ(back_chunk, chunk);
  }
}

TEST(ChunkPathTest, InitHashPathsAndRmDirsFromDisk) {
  TestDir td;
  Path base(td.path() + "/hash");
  StorageTk::InitHashPaths(base, 16, 16);
  int dirs = 0;
  for (int i = 0; i < 16; i++) {
    for (int j = -1; j < 16; j++) {
      char name[64];
      if (j < 0)
        snprintf(name, sizeof(name), "/%X", i);
      else
        snprintf(name, sizeof(name), "/%X/%X", i, j);
      struct stat st;
      if (stat((base.pathStr + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs++;
    }
  }
  EXPECT_EQ(dirs, 272);
  // A second run finds F/F and creates nothing (a removed level stays gone).
  ASSERT_EQ(rmdir((base.pathStr + "/0/0").c_str()), 0);
  StorageTk::InitHashPaths(base, 16, 16);
  EXPECT_NE(access((base.pathStr + "/0/0").c_str(), F_OK), 0);

  std::ofstream(td.path() + "/file") << "x";
  Path blocked(td.path() + "/file");
  EXPECT_THROW(StorageTk::InitHashPaths(blocked, 1, 1), InvalidConfigException);

  Path deep(td.path() + "/a/b/c/d");
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(deep, false, nullptr));
  Path keep_all = deep;
  EXPECT_TRUE(StorageTk::RmDirsFromDisk(keep_all, static_cast<unsigned>(deep.NumElements())));
  EXPECT_EQ(access(deep.pathStr.c_str(), F_OK), 0);
  unsigned keep = static_cast<unsigned>(deep.NumElements()) - 2;
  EXPECT_TRUE(StorageTk::RmDirsFromDisk(deep, keep));
  EXPECT_NE(access((td.path() + "/a/b/c").c_str(), F_OK), 0);
  EXPECT_EQ(access((td.path() + "/a/b").c_str(), F_OK), 0);
  // A level that is not empty stops the removal.
  Path busy(td.path() + "/a/b/c");
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(busy, false, nullptr));
  std::ofstream(td.path() + "/a/b/c/f") << "x";
  EXPECT_FALSE(StorageTk::RmDirsFromDisk(busy, 0));
  Path empty;
  EXPECT_TRUE(StorageTk::RmDirsFromDisk(empty, 0));
}

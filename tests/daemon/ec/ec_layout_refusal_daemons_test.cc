// A write or a truncate by another erasure-coded layout than the chunk's,
// through six daemons and the stand-in's 4+2 group. A chunk is written with
// 4096-byte blocks from start index 0; requests by another block size or
// start index are refused by the master with InvalidArgument before any
// member hears of them: no block file changes and the stripe read returns the
// chunk whole. The chunk's own layout still writes and cuts. Then a member
// whose block file carries another layout than its master's refuses its own
// share of a write and of a truncate, and its file stays as it was. One
// cluster start.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/local_fs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/ec_group_rig.h"
#include "support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
constexpr int64_t kW = 4 * kBs;
constexpr uint32_t kSession = 31;

template <class T>
T Attr(const std::string& path, const char* name) {
  T v{};
  if (::getxattr(path.c_str(), name, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) return T(-1);
  return v;
}

// Each osd's block file of `chunk` with its three attributes, as one text.
std::map<uint16_t, std::string> Shares(ECGroupRig& rig, const std::string& chunk) {
  std::map<uint16_t, std::string> out;
  for (uint16_t osd : rig.group().osds) {
    const std::string path = rig.BlockPath(osd, chunk);
    out[osd] = rig.BlockFile(osd, chunk) +
               "|bs=" + std::to_string(Attr<int64_t>(path, LocalFS::kEcBlockSizeAttr)) +
               "|start=" + std::to_string(Attr<uint32_t>(path, LocalFS::kEcStartIndexAttr)) +
               "|eof=" + std::to_string(Attr<int64_t>(path, LocalFS::kEcEofAttr));
  }
  return out;
}

// The osds whose share differs between two snapshots.
std::string Changed(const std::map<uint16_t, std::string>& before, const std::map<uint16_t, std::string>& after) {
  std::string out;
  for (const auto& [osd, share] : before)
    if (after.at(osd) != share) out += " " + std::to_string(osd);
  return out;
}

// Every osd holds the encode of `data` by 4096-byte blocks from start index 0.
::testing::AssertionResult FilesMatch(ECGroupRig& rig, const std::string& chunk, const std::string& data) {
  ECShadowChunk s(4, 2, kBs, 0);
  if (!data.empty()) s.Write(0, data);
  return rig.FilesMatch(chunk, s, false);
}

::testing::AssertionResult ReadsBack(ECGroupRig& rig, const std::string& chunk, const std::string& data) {
  return rig.ReadsBack(chunk, 0, kBs, data, 10s);
}

void Overwrite(std::string& data, int64_t off, const std::string& bytes) {
  const size_t end = static_cast<size_t>(off) + bytes.size();
  if (data.size() < end) data.resize(end, '\0');
  data.replace(static_cast<size_t>(off), bytes.size(), bytes);
}

TEST(ECLayoutRefusalDaemons, AWriteOrTruncateByAnotherLayoutIsRefusedAndTheChunkReadsBackWhole) {
  ECGroupRig rig(ECLayoutSixByOne("ecl"), ECTestParent(0x2F, "eclayout"), {});
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  const ECLayoutGroup& g = rig.group();
  ASSERT_EQ(g.k, 4);
  ASSERT_EQ(g.m, 2);
  DaemonInstance& master = rig.cluster().daemon(0);
  ASSERT_EQ(rig.layout().Where(g.master()).first, 0);

  const std::string chunk = "0L01";
  std::string data = RandomBytes(static_cast<size_t>(5 * kW + 3000), 11);
  ASSERT_EQ(rig.Write(chunk, kBs, 0, 0, data, kSession), static_cast<int64_t>(data.size()))
      << rig.cluster().Tails(30);
  ASSERT_TRUE(FilesMatch(rig, chunk, data));
  ASSERT_TRUE(ReadsBack(rig, chunk, data));

  // 100 bytes at 5000 by 8192-byte blocks would land at 17,288 of the chunk,
  // by 512-byte blocks at 5,512; a cut by 3-byte blocks or from start index 7
  // gives every member another length than its own.
  struct Row {
    const char* name;
    bool truncate;
    int64_t bs;
    uint32_t start;
  };
  const Row rows[] = {
      {"write, block size 8192", false, 8192, 0}, {"write, block size 512", false, 512, 0},
      {"write, start index 3", false, kBs, 3},    {"truncate, block size 3", true, 3, 0},
      {"truncate, start index 7", true, kBs, 7},
  };
  const std::string bytes = RandomBytes(100, 12);
  const int64_t cut = 2 * kW + kBs + 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = Shares(rig, chunk);
    std::vector<size_t> marks;
    for (size_t i = 0; i < rig.cluster().size(); ++i) marks.push_back(rig.cluster().daemon(i).LogMark());
    if (r.truncate) {
      ECTruncOutcome t = rig.Truncate(chunk, r.start, cut, r.bs);
      ASSERT_TRUE(t.answered) << t.special << master.Tail(30);
      EXPECT_EQ(t.result, 20u) << master.Tail(30);
      EXPECT_TRUE(master.WaitLog(
          "Refuse ec truncate by another layout than the chunk's group=1 eid=" + chunk + " slave=false ", 5s,
          marks[0]))
          << master.Tail(30);
    } else {
      EXPECT_EQ(rig.Write(chunk, r.bs, r.start, 5000, bytes, kSession), -20) << master.Tail(30);
      EXPECT_TRUE(master.WaitLog("Refuse ec write by another layout than the chunk's fh=0#" + chunk +
                                     " osd=" + std::to_string(g.master()) + " slave=false ",
                                 5s, marks[0]))
          << master.Tail(30);
    }
    // No member was sent anything to refuse.
    for (size_t i = 1; i < rig.cluster().size(); ++i)
      EXPECT_FALSE(rig.cluster().daemon(i).LogHasAfter(marks[i], "by another layout than the chunk's"))
          << "daemon " << i;
    EXPECT_EQ(Changed(before, Shares(rig, chunk)), "");
    EXPECT_TRUE(ReadsBack(rig, chunk, data));
  }

  // The chunk's own layout: the write lands at 5000, the cut cuts.
  ASSERT_EQ(rig.Write(chunk, kBs, 0, 5000, bytes, kSession), 100) << master.Tail(30);
  Overwrite(data, 5000, bytes);
  EXPECT_TRUE(FilesMatch(rig, chunk, data));
  EXPECT_TRUE(ReadsBack(rig, chunk, data));
  ECTruncOutcome t = rig.Truncate(chunk, 0, cut, kBs);
  ASSERT_TRUE(t.answered) << t.special;
  EXPECT_EQ(t.result, 0u) << master.Tail(30);
  data.resize(static_cast<size_t>(cut));
  EXPECT_TRUE(FilesMatch(rig, chunk, data));
  EXPECT_TRUE(ReadsBack(rig, chunk, data));

  // A member whose block file says 8192-byte blocks while its master's says
  // 4096: the master lets the request by, the member refuses its own share.
  const std::string other = "0L02";
  std::string second = RandomBytes(static_cast<size_t>(3 * kW + 500), 13);
  ASSERT_EQ(rig.Write(other, kBs, 0, 0, second, kSession), static_cast<int64_t>(second.size()));
  const uint16_t member = g.osds[1];  // block 1 from start index 0: the write at 5000 has a share there
  ASSERT_NE(member, g.master());
  DaemonInstance& holder = rig.cluster().daemon(static_cast<size_t>(rig.layout().Where(member).first));
  const int64_t wrong = 8192;
  ASSERT_EQ(::setxattr(rig.BlockPath(member, other).c_str(), LocalFS::kEcBlockSizeAttr, &wrong, sizeof(wrong), 0),
            0);
  {
    SCOPED_TRACE("a member's share of a write");
    const auto before = Shares(rig, other);
    const size_t mark = holder.LogMark();
    const int64_t got = rig.Write(other, kBs, 0, 5000, bytes, kSession);
    EXPECT_LT(got, 0) << master.Tail(30);
    EXPECT_TRUE(holder.WaitLog("Refuse ec write by another layout than the chunk's fh=0#" + other +
                                   " osd=" + std::to_string(member) +
                                   " slave=true block_size=4096 start_index=0 "
                                   "chunk_block_size=8192 chunk_start_index=0",
                               5s, mark))
        << holder.Tail(30);
    // Refused in its first word, before the commit: nobody wrote.
    EXPECT_EQ(Changed(before, Shares(rig, other)), "");
  }
  {
    SCOPED_TRACE("a member's block of a truncate");
    // On a stripe boundary: no parity rewrite, the cut goes straight to the
    // members.
    const auto before = Shares(rig, other);
    const size_t mark = holder.LogMark();
    ECTruncOutcome tr = rig.Truncate(other, 0, 2 * kW, kBs);
    ASSERT_TRUE(tr.answered) << tr.special << master.Tail(30);
    EXPECT_EQ(tr.result, 20u) << master.Tail(30);
    EXPECT_TRUE(holder.WaitLog("Refuse ec truncate by another layout than the chunk's group=1 eid=" + other +
                                   " slave=true block_size=4096 start_index=0 chunk_block_size=8192",
                               5s, mark))
        << holder.Tail(30);
    EXPECT_EQ(Shares(rig, other).at(member), before.at(member));
    // A member's error leaves the master's own block as it was.
    EXPECT_EQ(Shares(rig, other).at(g.master()), before.at(g.master()));
  }
}

}  // namespace

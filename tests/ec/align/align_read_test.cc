// The read step of unaligned erasure-coded writes against the real chunk
// read handler (every osd of the group on its own loopback listener in this
// process) and against scripted peers; its result laid into one loop's
// stripe buffers by the fills is compared, column by column, with the block
// files of the new content encoded by ISA-L directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "align_loop.h"
#include "align_rig.h"
#include "ec/align/ec_align_read.h"
#include "fake_peer/fake_peer.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kBs = 4096;

struct Down {
  uint32_t column;  // rotated position whose osd is made unusable
  uint8_t reach, consistency;
};

// "pos@osd_offset+len" of every 3019 the listeners took, sorted.
std::string Asked(AlignRig& rig, uint32_t start) {
  std::vector<std::string> out;
  for (uint32_t c = 0; c < rig.n(); ++c)
    for (const SeenRead& r : rig.Seen(rig.OsdOfColumn(c, start)))
      out.push_back(std::to_string(c) + "@" + std::to_string(r.off) + "+" + std::to_string(r.len));
  std::sort(out.begin(), out.end());
  std::string s;
  for (auto& x : out) s += (s.empty() ? "" : " ") + x;
  return s;
}

struct WriteCase {
  const char* name;
  uint16_t k, m;
  uint32_t bs;
  uint32_t start;
  int64_t off, cnt;
  std::vector<Down> down;
  const char* asked;  // the requests in direct mode; null: not checked
  size_t old_len = 5 * 16384;
  // Peers older than the full request layout get the flag-selected one.
  bool old_peers = false;
};

// Every form of the head, tail and one-stripe reads, with and without an
// unusable osd: the columns the loop would send equal the new block files.
TEST(ECAlignRead, FillsGiveTheEncodeOfTheNewContent) {
  const std::vector<WriteCase> cases = {
      {"aligned reads nothing", 4, 2, kBs, 0, 16384, 32768, {}, ""},
      {"aligned reads nothing with m+1 down", 4, 2, kBs, 0, 0, 16384, {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}}, ""},
      {"inside one block", 4, 2, kBs, 0, 5000, 1000, {}, "1@904+1000 4@904+1000 5@904+1000"},
      {"inside the master's block", 4, 2, kBs, 0, 100, 1000, {}, "4@100+1000 5@100+1000"},
      {"one stripe several blocks", 4, 2, kBs, 0, 1000, 9000, {}, "2@0+4096 3@0+4096"},
      {"one stripe to its end", 4, 2, kBs, 0, 5000, 16384 - 5000, {}, "1@0+4096"},
      {"one stripe from its start", 4, 2, kBs, 0, 16384, 5000, {}, "1@4096+4096 2@4096+4096 3@4096+4096"},
      {"one block to the stripe end", 4, 2, kBs, 0, 3 * 4096 + 10, 4086, {}, "3@10+4086 4@10+4086 5@10+4086"},
      {"head in the last block, tail in the first",
       4,
       2,
       kBs,
       0,
       16384 + 3 * 4096 + 100,
       3996 + 16384 + 2000,
       {},
       "3@4196+3996 4@12288+2000 4@4196+3996 5@12288+2000 5@4196+3996"},
      {"whole head and tail", 4, 2, kBs, 0, 1000, 40000, {}, "2@8192+4096 3@8192+4096"},
      {"head only", 4, 2, kBs, 0, 1000, 32768 - 1000, {}, ""},
      {"tail only", 4, 2, kBs, 0, 0, 20000, {}, "4@4096+3616 5@4096+3616"},
      {"tail beyond the first block", 4, 2, kBs, 0, 0, 16384 + 5000, {}, "1@4096+4096 2@4096+4096 3@4096+4096"},
      {"tail ending at one block", 4, 2, kBs, 0, 0, 16384 + 4096, {}, "4@4096+4096 5@4096+4096"},
      {"start index 3", 4, 2, kBs, 3, 1000, 40000, {}, "0@0+4096 2@8192+4096"},
      {"start index 3 in one block", 4, 2, kBs, 3, 5000, 1000, {}, "1@904+1000 4@904+1000 5@904+1000"},
      {"start index n+3 is 3", 4, 2, kBs, 9, 16384 + 3 * 4096 + 100, 3996 + 16384 + 2000, {}, nullptr},
      {"beyond the old end", 4, 2, kBs, 1, 9000, 30000, {}, nullptr, 10000},
      {"decode: parity down in a recode head",
       4,
       2,
       kBs,
       0,
       16384 + 3 * 4096 + 100,
       3996 + 16384 + 2000,
       {{5, 0, 2}},
       nullptr},
      {"decode: data down in a whole head", 4, 2, kBs, 2, 5000, 40000, {{0, 0, 2}}, nullptr},
      {"decode: the block of a one-block write down", 4, 2, kBs, 0, 5000, 1000, {{1, 1, 0}}, nullptr},
      {"decode: two down", 4, 2, kBs, 1, 1000, 9000, {{2, 0, 2}, {3, 2, 0}}, nullptr},
      {"down but not needed", 4, 2, kBs, 0, 1000, 40000, {{1, 0, 2}}, "2@8192+4096 3@8192+4096"},
      {"2+1 small blocks", 2, 1, 512, 1, 700, 2000, {}, nullptr},
      {"2+1 decode", 2, 1, 512, 2, 100, 300, {{0, 0, 2}}, nullptr},
      {"old peers", 4, 2, kBs, 0, 1000, 40000, {}, "2@8192+4096 3@8192+4096", 5 * 16384, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    AlignRig rig(c.k, c.m);
    const std::string chunk = "C1";
    const std::string old = Pattern(c.old_len, 7);
    rig.WriteChunk(chunk, old, c.bs, c.start);
    for (const Down& d : c.down) rig.SetState(rig.OsdOfColumn(d.column, c.start), d.reach, d.consistency);
    if (c.old_peers)
      for (uint16_t o = 1; o <= rig.n(); ++o) rig.SetVersion(o, "7.2.9.9");
    SessionLocalFile* file = rig.OpenMasterFile(chunk);
    NetMessage::RespCtx ctx;
    ECAlignRead ar(AlignRig::Params(chunk, c.off, c.cnt, c.bs, c.start), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    if (c.asked != nullptr) {
      EXPECT_EQ(Asked(rig, c.start), c.asked);
    }
    for (const Down& d : c.down) EXPECT_EQ(rig.Seen(rig.OsdOfColumn(d.column, c.start)).size(), 0u);
    for (uint16_t o = 1; o <= rig.n(); ++o)
      for (const SeenRead& r : rig.Seen(o)) EXPECT_EQ(r.code_ver, c.old_peers ? 0u : 1u);

    EXPECT_TRUE(LoopMatchesNewContent(rig, ar, c.bs, old, c.off, Pattern(static_cast<size_t>(c.cnt), 11)));
  }
}

// The same forms for a write that arrives in one zero-copy loop and spans
// more than one stripe: the fills work on a block map over receive buffers
// whose size divides the block size or is a multiple of it.
TEST(ECAlignRead, ZeroCopyFillsGiveTheEncodeOfTheNewContent) {
  struct ZCase {
    const char* name;
    uint32_t start;
    int64_t off, cnt, z;
    std::vector<Down> down;
  };
  const int64_t last_block = 16384 + 3 * 4096 + 100;  // a head in its stripe's last data block
  const std::vector<ZCase> cases = {
      {"recode head and tail, z = bs", 0, last_block, 3996 + 16384 + 2000, 4096, {}},
      {"recode head and tail, small buffers", 0, last_block, 3996 + 16384 + 2000, 1024, {}},
      {"recode head at the block start", 0, 3 * 4096, 4096 + 16384 + 4096, 1024, {}},
      {"whole head and tail, the end inside a cell", 0, 1000, 40000, 1024, {}},
      {"whole head and tail, the end on a cell", 0, 1000, 40000 - 40, 1024, {}},
      {"whole head and tail, buffers of two blocks", 2, 1000, 40000, 8192, {}},
      {"head only", 0, 1000, 32768 - 1000, 1024, {}},
      {"tail only", 3, 0, 16384 + 9000, 1024, {}},
      {"recode tail only", 0, 0, 16384 + 3000, 512, {}},
      {"decode: range head and tail", 0, last_block, 3996 + 16384 + 2000, 1024, {{4, 0, 2}}},
      {"decode: whole head and tail", 1, 1000, 40000, 1024, {{1, 0, 2}, {2, 1, 0}}},
  };
  for (const ZCase& c : cases) {
    SCOPED_TRACE(c.name);
    AlignRig rig(4, 2);
    const std::string old = Pattern(5 * 16384, 21);
    rig.WriteChunk("Z1", old, kBs, c.start);
    for (const Down& d : c.down) rig.SetState(rig.OsdOfColumn(d.column, c.start), d.reach, d.consistency);
    SessionLocalFile* file = rig.OpenMasterFile("Z1");
    NetMessage::RespCtx ctx;
    ECAlignRead ar(AlignRig::Params("Z1", c.off, c.cnt, kBs, c.start), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    ASSERT_FALSE(ar.in_one_stripe());
    EXPECT_TRUE(LoopMatchesNewContent(rig, ar, kBs, old, c.off, Pattern(static_cast<size_t>(c.cnt), 12), c.z));
  }
}

// The recode forms leave the parity final where the write loop expects it:
// the head reports its changed range as done, a one-block write encodes
// nothing and its parity pointers point into the read context.
TEST(ECAlignRead, RecodeFormsReportWhatIsFinal) {
  AlignRig rig(4, 2);
  rig.WriteChunk("C2", Pattern(65536, 3), kBs, 0);
  SessionLocalFile* file = rig.OpenMasterFile("C2");
  NetMessage::RespCtx ctx;
  {
    // The write starts exactly at the last data block: the whole block is
    // recoded.
    ECAlignRead ar(AlignRig::Params("C2", 3 * 4096, 4096 + 16384, kBs, 0), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    ASSERT_NE(ar.front_ctx(), nullptr);
    EXPECT_TRUE(ar.front_ctx()->recode);
    LoopOut out = RunOneLoop(ar, 4, 2, kBs, 3 * 4096, Pattern(4096 + 16384, 1));
    EXPECT_EQ(out.encode_start, 4096);
  }
  {
    ECAlignRead ar(AlignRig::Params("C2", 5000, 100, kBs, 0), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    ASSERT_TRUE(ar.in_one_stripe());
    std::vector<std::string> store(6, std::string(kBs, '\0'));
    std::vector<uint8_t*> blocks(6);
    for (int i = 0; i < 6; ++i) blocks[i] = reinterpret_cast<uint8_t*>(store[i].data());
    int64_t len = 77;
    ar.FillAtOneLoop(blocks.data(), len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(blocks[4], ar.one_ctx()->blocks[4]);
    EXPECT_EQ(blocks[5], ar.one_ctx()->blocks[5]);
  }
}

// Too many unusable osds, or one the state store does not know: RpcSendFailed
// and not one request sent.
TEST(ECAlignRead, UnusableOsdsFailBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::vector<uint16_t> warning;
    uint16_t unknown;
  };
  const std::vector<Row> rows = {
      {"m+1 in warning", {2, 4, 6}, 0},
      {"m+1 with a needed one", {1, 2, 3}, 0},
      {"an unknown osd", {}, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignRig rig(4, 2);
    rig.WriteChunk("C3", Pattern(65536, 1), kBs, 0);
    for (uint16_t o : r.warning) rig.SetState(o, 0, 2);
    if (r.unknown) rig.Forget(r.unknown);
    SessionLocalFile* file = rig.OpenMasterFile("C3");
    NetMessage::RespCtx ctx;
    for (auto [off, cnt] : {std::pair<int64_t, int64_t>{1000, 40000}, {5000, 100}}) {
      ECAlignRead ar(AlignRig::Params("C3", off, cnt, kBs, 0), ctx, file);
      EXPECT_EQ(ar.LoadAlignData(), ZarnErr_RpcSendFailed);
    }
    EXPECT_EQ(rig.AllReads(), 0u);
  }
}

// What the peers are asked: the 0x3008 read with the write's identity, the
// target osd in the header, the full layout for a current peer and the
// older one for an old peer, and bit 0x2 passed on with the tier bypass.
TEST(ECAlignRead, PeerRequestsCarryTheWritesIdentity) {
  AlignRig rig(4, 2);
  // A write inside block 0, the master's own: position 0 is read locally,
  // positions 4 (osd 5, scripted) and 5 (osd 6, real) are asked.
  fakepeer::FakePeer peer;
  rig.Redirect(5, peer.port());
  std::string answer(8, '\0');
  int64_t w = 1000;
  std::memcpy(answer.data(), &w, 8);
  answer += std::string(1000, 'p') + std::string(8, '\0');
  peer.SetDefault(OpCodes::kReadChunk, fakepeer::Action::Reply(answer));
  const std::string old = Pattern(65536, 2);
  rig.WriteChunk("C4", old, kBs, 0);
  SessionLocalFile* file = rig.OpenMasterFile("C4");
  NetMessage::RespCtx ctx;
  for (bool bypass : {false, true}) {
    SCOPED_TRACE(bypass);
    ECAlignParams p = AlignRig::Params("C4", 100, 1000, kBs, 0);
    p.tier_bypass = bypass;
    const int64_t read_before = file->seq_read_bytes.load();
    ECAlignRead ar(p, ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
    // The local block: the chunk's bytes, or zeros without a local read
    // under the bypass; the real peer's network-only answer is zeros too.
    const auto* local = reinterpret_cast<const char*>(ar.one_ctx()->blocks[0]);
    EXPECT_EQ(std::string(local, 1000), bypass ? std::string(1000, '\0') : old.substr(100, 1000));
    EXPECT_EQ(file->seq_read_bytes.load() - read_before, bypass ? 0 : 1000);
    const auto* real = reinterpret_cast<const char*>(ar.one_ctx()->blocks[5]);
    EXPECT_EQ(std::string(real, 1000) == std::string(1000, '\0'), bypass);
  }
  ASSERT_TRUE(peer.WaitForRequests(OpCodes::kReadChunk, 2, 5000));
  std::vector<fakepeer::Received> got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].aux16, 5);
    NetMessageHeader h;
    NetMessageHeader::Parse(got[i].bytes.data(), got[i].bytes.size(), &h);
    EXPECT_EQ(h.featureFlags, i == 0 ? 0x3008 : 0x300a);
    EXPECT_TRUE(h.msgFlags & NetMessageHeader::kFlagPrefix);
    ReadChunkMsg r;
    r.header = h;
    ASSERT_TRUE(r.DecodePayload(got[i].bytes.data() + 40, got[i].bytes.size() - 40));
    EXPECT_EQ(r.code_ver(), 1u);
    EXPECT_EQ(r.Fh(), "0#C4");
    EXPECT_EQ(r.off, 100);
    EXPECT_EQ(r.len, 1000);
    EXPECT_EQ(r.osd, 5);
    EXPECT_EQ(r.session_id, AlignRig::kSession);
    EXPECT_EQ(r.access_flags, 0x6u);
    EXPECT_EQ(r.ec_block_size, static_cast<int32_t>(kBs));
    EXPECT_EQ(r.path_info.parentEntryId, "P");
  }
  std::vector<SeenRead> real = rig.Seen(6);
  ASSERT_EQ(real.size(), 2u);
  EXPECT_EQ(real[1].features, 0x300a);
}

}  // namespace

// A client's erasure-coded stripe read on the group's master (the real read
// handler on the master's listener, the other osds on theirs) when a peer
// fails it: an answer that is not a stream of the asked bytes, a peer that
// drops the connection before or in the middle of its stream, and reads
// across the end of file. Whatever a peer does, the client gets a prefix of
// the right bytes and then an error word, never a wrong byte, and the master
// serves the next read.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "align_rig.h"
#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "fake_peer/fake_peer.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/op_codes.h"
#include "net/sock/standard_socket.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr int64_t kW = 4 * kBs;

std::string Word(int64_t w) { return std::string(reinterpret_cast<const char*>(&w), 8); }

struct Outcome {
  int64_t word = 1;
  std::string bytes;
};

Outcome ECRead(AlignRig& rig, const std::string& chunk, uint32_t start, int64_t off, int64_t len) {
  StandardSocket s(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr("127.0.0.1", &ip);
  s.Connect(ip, rig.ServerPort(1));
  ChunkTarget t;
  t.osd = AlignRig::kGroup;
  t.session = AlignRig::kSession;
  t.path_info = AlignRig::Path();
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  t.ec_block_size = static_cast<int32_t>(kBs);
  t.ec_start_index = start;
  Outcome o;
  std::string buf(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  o.word = ChunkClient(&s).Read(t, chunk, off, len, buf.data(), &got);
  o.bytes = buf.substr(0, static_cast<size_t>(got));
  return o;
}

void SetEof(AlignRig& rig, const std::string& chunk, int64_t eof) {
  const std::string path = rig.FilePath(1, chunk);
  ASSERT_EQ(::setxattr(path.c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof), 0), 0) << path;
}

// The master (osd 1, block 0 at start index 0) reads blocks 1 to 3 from osds
// 2 to 4; osd 2 is scripted. The read spans several batches of the master's
// 1 MiB send buffer.
TEST(ECReadFaults, APeerThatFailsTheStreamEndsTheReadWithoutAWrongByte) {
  const int64_t size = 3 * 1024 * 1024 + 5000;
  const std::string data = Pattern(static_cast<size_t>(size), 31);
  // Osd 2's rows as its block file holds them.
  auto column = [&](AlignRig& rig) { return rig.Columns(data, kBs)[1]; };
  struct Row {
    const char* name;
    // The scripted answer, from osd 2's column.
    std::function<fakepeer::Action(const std::string& col)> answer;
    ZarnErr want;
    bool some_bytes;  // the first batches reach the client before the error
  };
  const std::vector<Row> rows = {
      {"a length word beyond what was asked",
       [](const std::string&) { return fakepeer::Action::Reply(Word(int64_t{1} << 40)); }, ZarnErr_RpcSendFailed,
       false},
      {"a message header in place of a stream",
       [](const std::string&) { return fakepeer::Action::Reply(fakepeer::FakePeer::Header(48, 4009) + Word(0)); },
       ZarnErr_RpcSendFailed, false},
      {"the peer's disk error", [](const std::string&) { return fakepeer::Action::Reply(Word(-31)); },
       ZarnErr_IoError, false},
      {"the connection dropped before the stream", [](const std::string&) { return fakepeer::Action::Close(); },
       ZarnErr_RpcSendFailed, false},
      {"dropped inside a piece",
       [](const std::string& col) {
         return fakepeer::Action::ReplyThenClose(Word(static_cast<int64_t>(col.size())) + col.substr(0, 1000));
       },
       ZarnErr_RpcSendFailed, false},
      {"dropped after most of the stream",
       [](const std::string& col) {
         const size_t n = col.size() - 4096;
         return fakepeer::Action::ReplyThenClose(Word(static_cast<int64_t>(n)) + col.substr(0, n));
       },
       ZarnErr_RpcSendFailed, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignRig rig(4, 2);
    rig.WriteChunk("F1", data, kBs, 0);
    SetEof(rig, "F1", size);
    fakepeer::FakePeer peer;
    rig.Redirect(2, peer.port());
    peer.Push(OpCodes::kReadChunk, r.answer(column(rig)));
    Outcome o = ECRead(rig, "F1", 0, 0, size);
    EXPECT_EQ(o.word, -static_cast<int64_t>(r.want));
    EXPECT_TRUE(o.bytes == data.substr(0, o.bytes.size())) << "a wrong byte among " << o.bytes.size();
    if (r.some_bytes) {
      EXPECT_GT(o.bytes.size(), 0u);
    } else {
      EXPECT_EQ(o.bytes.size(), 0u);
    }
    // The master serves the next read, from the real osd again.
    rig.Redirect(2, rig.ServerPort(2));
    Outcome again = ECRead(rig, "F1", 0, 5000, 70000);
    EXPECT_EQ(again.word, 0);
    EXPECT_TRUE(again.bytes == data.substr(5000, 70000));
  }
}

// The end of file clips every read, healthy or degraded, also when the
// block files hold bytes behind it (a cut that left them, or a failed
// write's rows).
TEST(ECReadFaults, ReadsAcrossTheEndOfFile) {
  const std::string data = Pattern(static_cast<size_t>(5 * kW), 41);
  const int64_t eof = 3 * kW + kBs + 300;  // inside block 1 of stripe 3
  struct Row {
    const char* name;
    int64_t off, len;
    std::vector<uint16_t> down;
  };
  const std::vector<Row> rows = {
      {"across the end", 2 * kW + 100, 2 * kW, {}},
      {"from the end", eof, 100, {}},
      {"beyond the end", 4 * kW, 5000, {}},
      {"ending at the end", kW, eof - kW, {}},
      {"across the end, the cut block's osd down", 2 * kW + 100, 2 * kW, {2}},
      {"across the end, two down", kBs, 4 * kW, {2, 4}},
  };
  AlignRig rig(4, 2);
  rig.WriteChunk("E1", data, kBs, 0);
  SetEof(rig, "E1", eof);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (uint16_t o = 2; o <= 6; ++o) rig.SetState(o, 0, 0);
    for (uint16_t o : r.down) rig.SetState(o, 2, 0);
    Outcome o = ECRead(rig, "E1", 0, r.off, r.len);
    EXPECT_EQ(o.word, 0);
    const int64_t end = std::min(r.off + r.len, eof);
    const std::string want =
        end > r.off ? data.substr(static_cast<size_t>(r.off), static_cast<size_t>(end - r.off)) : "";
    EXPECT_EQ(o.bytes.size(), want.size());
    EXPECT_TRUE(o.bytes == want);
  }
}

}  // namespace

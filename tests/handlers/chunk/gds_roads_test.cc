// The one-sided chunk roads: the read writes the chunk's bytes straight into
// the client's registered buffers, the write pulls its data out of them. The
// server end of the connection is a socket whose one-sided slots act on
// this process's memory, checked against the regions the "client"
// registered, and recorded, so a test sees every work request posted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "chunk_server_fixture.h"
#include "common/fault_inject.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/gds_list.h"
#include "support/chunk/one_sided_socket.h"

namespace {

constexpr char kGuard = static_cast<char>(0xA5);
constexpr uint32_t kKey = 0x77;

// One registered client region holding the entries (start, end) of a list,
// with guard bytes everywhere else.
struct ClientBuffers {
  std::vector<char> mem;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  ClientBuffers(size_t size, std::vector<std::pair<uint64_t, uint64_t>> e)
      : mem(size, kGuard), entries(std::move(e)) {}
  void Register(ClientMemory& m) { m.regions.push_back({mem.data(), mem.size(), kKey}); }
  void Describe(GdsInfo& g) const {
    g.dma_count = entries.size();
    g.key = kKey;
    g.tag = 0xDEAD;  // never a local key
    for (size_t i = 0; i < entries.size(); ++i) {
      g.gds_first[i] = reinterpret_cast<uint64_t>(mem.data());
      g.gds_third[i] = entries[i].first;
      g.gds_second[i] = entries[i].second;
    }
  }
  // The bytes the entries hold, in list order, and whether every byte
  // outside them is still a guard.
  std::string Held(int64_t n) const {
    std::string out;
    for (auto [s, e] : entries)
      for (uint64_t i = s; i < e && static_cast<int64_t>(out.size()) < n; ++i) out += mem[i];
    return out;
  }
  bool GuardsAfter(int64_t n) const {
    std::vector<bool> used(mem.size(), false);
    int64_t left = n;
    for (auto [s, e] : entries)
      for (uint64_t i = s; i < e && left > 0; ++i, --left) used[i] = true;
    for (size_t i = 0; i < mem.size(); ++i)
      if (!used[i] && mem[i] != kGuard) return false;
    return true;
  }
};

using Entries = std::vector<std::pair<uint64_t, uint64_t>>;

Entries Sized(std::initializer_list<uint64_t> sizes, uint64_t gap = 0) {
  Entries e;
  uint64_t at = gap;
  for (uint64_t n : sizes) {
    e.push_back({at, at + n});
    at += n + gap;
  }
  return e;
}

uint64_t Span(const Entries& e) {
  uint64_t m = 0;
  for (auto [s, end] : e) m = std::max(m, std::max(s, end));
  return m + 64;
}

std::unique_ptr<ChunkServer> RdmaServer(ClientMemory& mem, uint32_t send_buf = 1 << 20) {
  return std::make_unique<ChunkServer>(send_buf, 64 * 1024, std::string(),
                                       [&mem](StandardSocket* end) { return new OneSidedSocket(end, &mem); });
}

int64_t PlainWrite(ChunkServer& s, const std::string& chunk, const std::string& data) {
  WriteReq w(chunk, 0, static_cast<int64_t>(data.size()));
  s.Send(*w.msg);
  s.SendRaw(data);
  return s.RecvWriteAnswer();
}

}  // namespace

// One table over the file road: the client's buffers hold exactly the
// chunk's bytes, the guards are untouched, and the closing word is the total
// (or the error word, with nothing posted for a refused list).
TEST(GdsRoads, ReadIntoRegisteredBuffers) {
  const int64_t h = ReadChunkMsgEx::HeadRoom();
  struct Case {
    const char* name;
    uint32_t send_buf;
    Entries entries;
    int64_t off, len;
    uint16_t extra_flags;
    int64_t word;
    std::vector<size_t> writev_elems;  // elements of each writev
    std::function<void(GdsInfo&)> tamper;
  };
  const uint32_t big = 1 << 20;
  const Case cases[] = {
      {"4096, 4096 and 8192 in one writev", big, Sized({4096, 4096, 8192}), 0, 16384, 0, 16384, {3}, {}},
      {"non-zero starts with guards between", big, Sized({1000, 3000, 17}, 333), 5, 4017, 0, 4017, {3}, {}},
      {"end of file inside an entry", big, Sized({8192, 8192, 8192}), 20000 - 10000, 24576, 0, 10000, {2}, {}},
      {"end of file at the offset", big, Sized({4096}), 20000, 4096, 0, 0, {}, {}},
      {"len 0 over one empty entry", big, Entries{{0, 0}}, 0, 0, 0, 0, {}, {}},
      {"no entry to take over", big, Entries{}, 0, 0, 0, -1, {}, {}},
      {"batches of whole entries within the buffer",
       static_cast<uint32_t>(2 * h + 4096),
       Sized({4096, 4096, 4096, 4096, 2000}),
       0,
       18384,
       0,
       18384,
       {3, 2},
       {}},
      {"network-only reads write zeros",
       big,
       Sized({100, 200}),
       0,
       300,
       ReadChunkMsg::kNetworkOnly,
       300,
       {2},
       {}},
      {"an entry larger than the piece",
       static_cast<uint32_t>(2 * h + 4096),
       Sized({4096, static_cast<uint64_t>(2 * h + 4097)}),
       0,
       2 * h + 8193,
       0,
       -1,
       {},
       {}},
      {"total off by one", big, Sized({4096, 4096}), 0, 8193, 0, -1, {}, {}},
      {"end below start",
       big,
       Sized({4096, 4096}),
       0,
       4096,
       0,
       -20,
       {},
       [](GdsInfo& g) {
         g.gds_second[1] = g.gds_third[1] - 1;
         g.gds_second[0] = g.gds_third[0] + 4097;
       }},
      {"remote key wider than 32 bits",
       big,
       Sized({4096}),
       0,
       4096,
       0,
       -20,
       {},
       [](GdsInfo& g) { g.key |= uint64_t{1} << 40; }},
      {"wrong remote key fails the write",
       big,
       Sized({4096}),
       0,
       4096,
       0,
       -3,
       {1},
       [](GdsInfo& g) { g.key = kKey + 1; }},
  };
  const std::string content = Pattern(20000, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMemory mem;
    auto s = RdmaServer(mem, c.send_buf);
    ASSERT_EQ(PlainWrite(*s, "g1", content), 20000);
    ClientBuffers cb(Span(c.entries), c.entries);
    cb.Register(mem);
    ReadReq r("g1", c.off, c.len, ReadChunkMsg::kGds | c.extra_flags);
    cb.Describe(r.msg->gds);
    if (c.tamper) c.tamper(r.msg->gds);
    s->Send(*r.msg);
    EXPECT_EQ(s->RecvWord(), c.word);
    std::lock_guard<std::mutex> lk(mem.mu);
    std::vector<size_t> elems;
    for (auto& w : mem.writevs) elems.push_back(w.size());
    EXPECT_EQ(elems, c.writev_elems);
    for (uint32_t k : mem.local_keys) EXPECT_NE(k, 0xDEADu);
    if (c.word >= 0) {
      std::string want =
          c.extra_flags & ReadChunkMsg::kNetworkOnly ? std::string(c.word, '\0') : content.substr(c.off, c.word);
      EXPECT_EQ(cb.Held(c.word), want);
      EXPECT_TRUE(cb.GuardsAfter(c.word));
    } else if (c.word != -3) {
      EXPECT_TRUE(cb.GuardsAfter(0));
    }
    EXPECT_FALSE(s->dropped.load());
  }
}

// The handshake announces the first batch; an empty read announces 0 and
// then closes with 0, so the reply never lands in the word's slot.
TEST(GdsRoads, ReadHandshake) {
  for (int64_t len : {int64_t{8192}, int64_t{0}}) {
    SCOPED_TRACE(len);
    ClientMemory mem;
    auto s = RdmaServer(mem);
    ASSERT_EQ(PlainWrite(*s, "g2", Pattern(9000, 3)), 9000);
    ClientBuffers cb(9000, len ? Sized({4096, 4096}) : Entries{{0, 0}});
    cb.Register(mem);
    ReadReq r("g2", 0, len, ReadChunkMsg::kGds);
    r.msg->header.msgFlags |= NetMessageHeader::kFlagPrefix;
    r.msg->prefixValue = 1;  // full layout carries rts
    r.msg->rts = 1;
    cb.Describe(r.msg->gds);
    s->Send(*r.msg);
    EXPECT_EQ(s->RecvWord(), len);
    EXPECT_EQ(mem.posts(), 0u);  // nothing is written before the grant
    int64_t grant = 1;
    s->client->Send(&grant, 8, 0);
    EXPECT_EQ(s->RecvWord(), len);
    EXPECT_EQ(cb.Held(len), Pattern(9000, 3).substr(0, len));
    // The connection carries the next request.
    ReadReq tcp("g2", 0, 10);
    s->Send(*tcp.msg);
    EXPECT_EQ(s->RecvWord(), 10);
  }
}

// The memory road of a tiered read, called as the tiered step calls it.
TEST(GdsRoads, SendBufferRDMAWriteDirectly) {
  const int64_t h = ReadChunkMsgEx::HeadRoom();
  struct Case {
    const char* name;
    uint32_t send_buf;
    Entries entries;
    int64_t len, data_len;
    uint16_t flags;
    int64_t word;
    int64_t ret;
    std::vector<size_t> writev_elems;
  };
  const uint32_t big = 1 << 20;
  const uint32_t small = static_cast<uint32_t>(2 * h + 4096);
  const Case cases[] = {
      {"all in one", big, Sized({4096, 4096, 8192}, 7), 16384, 16384, 0, 16384, 16384, {3}},
      {"data shorter than the range", big, Sized({4096, 4096}), 8192, 5000, 0, 5000, 5000, {2}},
      {"batches within B", small, Sized({5000, 5000, 5000}), 15000, 15000, 0, 15000, 15000, {2, 1}},
      {"network-only writes zeros", big, Sized({50, 50}), 100, 100, ReadChunkMsg::kNetworkOnly, 100, 100, {2}},
      {"len 0", big, Entries{}, 0, 100, 0, -1, -1, {}},
      {"no data", big, Sized({100}), 100, 0, 0, -1, -1, {}},
      {"an entry larger than B",
       small,
       Sized({static_cast<uint64_t>(small) + 1}),
       small + 1,
       small + 1,
       0,
       -1,
       ReadChunkMsgEx::kReadGdsRefused,
       {}},
  };
  ChunkHandlerRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    std::unique_ptr<StandardSocket> client(a);
    ClientMemory mem;
    OneSidedSocket server(b, &mem);
    ClientBuffers cb(Span(c.entries), c.entries);
    cb.Register(mem);
    ReadChunkMsgEx msg;
    msg.header.featureFlags = ReadChunkMsg::kGds | c.flags;
    msg.off = 4096;
    msg.len = c.len;
    cb.Describe(msg.gds);
    msg.CheckFlags();
    msg.SetStreamSocket(&server);
    SessionLocalFile file(rig.session_env, "0#t", kOsd, "t", O_RDONLY, 0);
    std::vector<char> send(c.send_buf);
    NetMessage::RespCtx ctx;
    ctx.send_buf = send.data();
    ctx.send_buf_size = c.send_buf;
    const std::string data = Pattern(static_cast<size_t>(std::max<int64_t>(c.data_len, 1)), 5);
    EXPECT_EQ(msg.SendBufferRDMAWrite(ctx, &file, data.data(), c.data_len), c.ret);
    int64_t w = 0;
    client->RecvExactT(&w, 8, 0, 5000);
    EXPECT_EQ(w, c.word);
    std::vector<size_t> elems;
    for (auto& v : mem.writevs) elems.push_back(v.size());
    EXPECT_EQ(elems, c.writev_elems);
    if (c.word > 0) {
      EXPECT_EQ(cb.Held(c.word), c.flags ? std::string(c.word, '\0') : data.substr(0, c.word));
      EXPECT_TRUE(cb.GuardsAfter(c.word));
      EXPECT_EQ(file.next_offset.load(), 4096 + c.word);
    }
  }
}

// The write pulls each piece out of the buffers in list order; what it
// answers is what the file holds.
TEST(GdsRoads, WriteFromRegisteredBuffers) {
  struct Case {
    const char* name;
    Entries entries;
    int64_t count;
    int64_t piece;  // file_write_size
    int64_t answer;
    std::vector<uint64_t> reads;
    std::function<void(ChunkServer&, WriteReq&)> tamper;
  };
  const Case cases[] = {
      {"10 bytes over (0, 4) and (0, 6)", Entries{{0, 4}, {100, 106}}, 10, 1 << 20, 10, {4, 6}, {}},
      {"only the first entry answers 4", Entries{{0, 4}}, 10, 1 << 20, 4, {4}, {}},
      {"non-zero starts, guards between", Sized({700, 1300, 5}, 91), 2005, 1 << 20, 2005, {700, 1300, 5}, {}},
      {"pieces of file_write_size inside one entry", Sized({10000}), 10000, 4096, 10000, {4096, 4096, 1808}, {}},
      {"an empty entry is passed over", Entries{{0, 0}, {10, 20}}, 10, 1 << 20, 10, {10}, {}},
      {"no entry", Entries{}, 10, 1 << 20, -1, {}, {}},
      {"end below start",
       Sized({10, 10}),
       20,
       1 << 20,
       -20,
       {},
       [](ChunkServer&, WriteReq& w) { w.msg->gds.gds_second[1] = w.msg->gds.gds_third[1] - 1; }},
      {"remote key wider than 32 bits",
       Sized({10}),
       10,
       1 << 20,
       -20,
       {},
       [](ChunkServer&, WriteReq& w) { w.msg->gds.key |= uint64_t{1} << 33; }},
      {"wrong remote key",
       Sized({10, 10}),
       20,
       1 << 20,
       -3,
       {10},
       [](ChunkServer&, WriteReq& w) { w.msg->gds.key = kKey + 1; }},
      // A refusal after the header drains: each buffer read once.
      {"blocked link drains each entry once",
       Sized({300, 300, 400}),
       1000,
       1 << 20,
       -24,
       {300, 300, 400},
       [](ChunkServer&, WriteReq& w) {
         w.msg->s3.s3i.link = 77;
         w.msg->header.featureFlags |= WriteChunkMsg::kS3Key;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMemory mem;
    auto s = RdmaServer(mem);
    s->env.settings.file_write_size = c.piece;
    ClientBuffers cb(Span(c.entries), c.entries);
    const std::string data = Pattern(cb.mem.size(), 31);
    for (auto [st, e] : c.entries)
      for (uint64_t i = st; i < e; ++i) cb.mem[i] = data[i];
    cb.Register(mem);
    WriteReq w("w1", 0, c.count, WriteChunkMsg::kGds);
    cb.Describe(w.msg->gds);
    if (c.tamper) c.tamper(*s, w);
    s->Send(*w.msg);
    EXPECT_EQ(s->RecvWriteAnswer(), c.answer);
    {
      std::lock_guard<std::mutex> lk(mem.mu);
      EXPECT_EQ(mem.reads, c.reads);
      for (uint32_t k : mem.local_keys) EXPECT_NE(k, 0xDEADu);
    }
    std::string want = c.answer > 0 ? cb.Held(c.answer) : std::string();
    std::string on_disk = FileBytes(s->ChunkFile("w1"));
    if (c.answer > 0)
      EXPECT_EQ(on_disk, want);
    else
      EXPECT_TRUE(on_disk == "<missing>" || on_disk.empty()) << on_disk.size();
    // The connection carries the next request.
    EXPECT_EQ(PlainWrite(*s, "w2", "abc"), 3);
    EXPECT_FALSE(s->dropped.load());
  }
}

// A one-sided write with the sync flag to a file a plain write opened is
// flushed before its answer, also when the buffers ran out before `count`:
// with every flush below the osd failing, both answer the I/O error.
TEST(GdsRoads, ASyncWriteToAPlainFileIsFlushed) {
  struct Case {
    const char* name;
    Entries entries;
    int64_t count;
    bool faults;
    int64_t answer;
  };
  const Case cases[] = {
      {"all of the data", Sized({3000, 1000}), 4000, true, -static_cast<int64_t>(ZarnErr_IoError)},
      {"buffers short of the count", Sized({3000}), 4000, true, -static_cast<int64_t>(ZarnErr_IoError)},
      {"the flush succeeding", Sized({3000, 1000}), 4000, false, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMemory mem;
    auto s = RdmaServer(mem);
    ASSERT_EQ(PlainWrite(*s, "y1", Pattern(100, 5)), 100);
    const std::string rules = s->dir / "flush.rules";
    std::ofstream(rules) << "op=fsync path=" << s->root << "/ err=EIO\n";
    if (c.faults) FaultInject::Arm(rules);
    ScopeExit disarm([] { FaultInject::Disarm(); });
    ClientBuffers cb(Span(c.entries), c.entries);
    const std::string data = Pattern(cb.mem.size(), 33);
    for (auto [st, e] : c.entries)
      for (uint64_t i = st; i < e; ++i) cb.mem[i] = data[i];
    cb.Register(mem);
    WriteReq w("y1", 0, c.count, WriteChunkMsg::kGds);
    w.msg->flags |= WriteChunkMsg::kSyncIO;
    cb.Describe(w.msg->gds);
    s->Send(*w.msg);
    EXPECT_EQ(s->RecvWriteAnswer(), c.answer);
    if (c.answer > 0) {
      EXPECT_EQ(FileBytes(s->ChunkFile("y1")), cb.Held(c.answer));
    }
  }
}

// A kernel socket refuses the one-sided slots: the connection is closed
// and no byte of the chunk goes out on it.
TEST(GdsRoads, OneSidedRequestOnTcpClosesTheConnection) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    ChunkServer s;
    ASSERT_EQ(PlainWrite(s, "t1", Pattern(5000, 2)), 5000);
    ClientBuffers cb(5000, Sized({4096}));
    if (read) {
      ReadReq r("t1", 0, 4096, ReadChunkMsg::kGds);
      cb.Describe(r.msg->gds);
      s.Send(*r.msg);
    } else {
      WriteReq w("t1", 0, 4096, WriteChunkMsg::kGds);
      cb.Describe(w.msg->gds);
      s.Send(*w.msg);
    }
    char b;
    EXPECT_THROW(s.client->RecvExactT(&b, 1, 0, 10000), SocketException);
    EXPECT_TRUE(s.dropped.load());
    EXPECT_EQ(FileBytes(s.ChunkFile("t1")), Pattern(5000, 2));
  }
}

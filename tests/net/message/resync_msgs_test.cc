// The resync records as storage servers exchange them: byte fixtures of
// each payload, the fields that only a feature bit brings, the raw packets
// of the key-value stream, and the factory's refusal of cut or
// unterminated payloads.
#include "net/message/resync_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "support/hex_bytes.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::string buf(1 << 16, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

std::string Whole(const NetMessage& m) {
  std::string buf(1 << 16, '\0');
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

// A whole message whose payload is `payload`, header taken from `m`.
std::string WithPayload(const NetMessage& m, const std::string& payload) {
  std::string w = Whole(m).substr(0, NetMessageHeader::kLength) + payload;
  uint32_t len = static_cast<uint32_t>(w.size());
  std::memcpy(w.data(), &len, 4);
  return w;
}

// A factory that builds the bare records (the daemon registers their
// handlers above this layer).
struct RecordFactory : NetMessageFactory {
  RecordFactory() {
    RegisterRequest(ResyncLocalFileMsg::kOpcode, &MakeNetMessage<ResyncLocalFileMsg>);
    RegisterRequest(OssResyncStartedMsg::kOpcode, &MakeNetMessage<OssResyncStartedMsg>);
    RegisterRequest(ListChunkDirIncrementalMsg::kOpcode, &MakeNetMessage<ListChunkDirIncrementalMsg>);
    RegisterRequest(GetOssResyncStatsMsg::kOpcode, &MakeNetMessage<GetOssResyncStatsMsg>);
    RegisterRequest(ResyncKVMsg::kOpcode, &MakeNetMessage<ResyncKVMsg>);
  }
};

uint16_t Decoded(const std::string& whole) {
  RecordFactory f;
  std::string copy = whole;
  std::unique_ptr<NetMessage> m(f.CreateMessage(copy.data(), copy.size()));
  return m->opcode();
}

TEST(ResyncMsgs, ChunkPushBytesWithEveryOptionalBlock) {
  static const char kData[] = "abcd";
  ResyncLocalFileMsg m;
  m.header.featureFlags = ResyncLocalFileMsg::kHasAttrs | ResyncLocalFileMsg::kHasCacheBlockSize |
                          ResyncLocalFileMsg::kHasEcInfo | ResyncLocalFileMsg::kHasS3Meta;
  m.path = "u0/1/2/c1";
  m.osd_id = 7;
  m.offset = 0x100000;
  m.len = 4;
  m.project_id = 9;
  m.recreate = true;
  m.trunc = -1;
  m.block_status = 10;
  m.mode = 0100640;
  m.uid = 1000;
  m.gid = 100;
  m.mtime_sec = 11;
  m.mtime_nsec = 12;
  m.atime_sec = 13;
  m.atime_nsec = 14;
  m.data = kData;
  m.cache_block_size = 65536;
  m.pos = 5;
  m.osd_size = 6;
  m.block_size = 1048576;
  m.start_index = 2;
  m.s3chunk_size = 77;
  m.need_upload = true;

  Bytes want;
  want.str("u0/1/2/c1").zeros(2);  // 4 + 9 + 1 = 14, padded to 16
  want.u16(7).u64(0x100000).u32(4).u64(9).u8(1).u64(~0ull).u8(10);
  want.u32(0100640).u32(1000).u32(100).u64(11).u64(12).u64(13).u64(14);
  want.b += "abcd";
  want.u32(65536).u64(5).u64(6).u64(1048576).u32(2).u64(77).u8(1);
  ASSERT_EQ(Payload(m), want.b);

  std::string whole = Whole(m);
  RecordFactory f;
  std::unique_ptr<NetMessage> got(f.CreateMessage(whole.data(), whole.size()));
  auto* back = dynamic_cast<ResyncLocalFileMsg*>(got.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->path, "u0/1/2/c1");
  EXPECT_EQ(back->osd_id, 7);
  EXPECT_EQ(back->offset, 0x100000);
  EXPECT_TRUE(back->recreate);
  EXPECT_EQ(back->block_status, 10);
  EXPECT_EQ(back->mode, 0100640u);
  EXPECT_EQ(back->atime_nsec, 14);
  // The data is a view into the receive buffer, not a copy.
  ASSERT_EQ(back->len, 4u);
  EXPECT_GE(back->data, whole.data());
  EXPECT_LT(back->data, whole.data() + whole.size());
  EXPECT_EQ(std::string(back->data, 4), "abcd");
  EXPECT_EQ(back->cache_block_size, 65536u);
  EXPECT_EQ(back->osd_size, 6);
  EXPECT_EQ(back->start_index, 2u);
  EXPECT_EQ(back->s3chunk_size, 77);
  EXPECT_TRUE(back->need_upload);
}

TEST(ResyncMsgs, ChunkPushWithoutFlagsCarriesOnlyTheFixedFields) {
  ResyncLocalFileMsg m;
  m.path = "ab";
  m.len = 0;
  Bytes want;
  want.str("ab").zeros(1).u16(0).u64(0).u32(0).u64(0).u8(0).u64(~0ull).u8(0);
  EXPECT_EQ(Payload(m), want.b);

  ResyncLocalFileMsg back;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.pos, -1);
  EXPECT_EQ(back.osd_size, -1);
  EXPECT_EQ(back.block_size, -1);
  EXPECT_EQ(back.mode, 0u);
}

TEST(ResyncMsgs, StartNoticeListingAndKvRequestBytes) {
  OssResyncStartedMsg notice(12);
  notice.header.featureFlags = OssResyncStartedMsg::kFromEC;
  EXPECT_EQ(Payload(notice), Bytes().u16(12).u8(0).b);

  // With the prefix flag the osd follows the 4 prefix bytes.
  OssResyncStartedMsg with_prefix(3);
  with_prefix.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  with_prefix.prefixValue = 0xaabbccdd;
  std::string p = Payload(with_prefix);
  EXPECT_EQ(p, Bytes().u32(0xaabbccdd).u16(3).u8(0).b);
  OssResyncStartedMsg back_notice;
  back_notice.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  ASSERT_TRUE(back_notice.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(back_notice.osd_id, 3);
  // A non-zero reserved byte is accepted.
  std::string reserved = Bytes().u16(4).u8(9).b;
  OssResyncStartedMsg back_reserved;
  ASSERT_TRUE(back_reserved.DecodePayload(reserved.data(), reserved.size()));
  EXPECT_EQ(back_reserved.osd_id, 4);

  ListChunkDirIncrementalMsg list;
  list.dir = "u0/1";
  list.osd = 5;
  list.is_mirror = true;
  list.off = 1234;
  list.max = 50;
  list.allow_missing = true;
  Bytes want;
  want.str("u0/1").zeros(3).u16(5).u8(1).u64(1234).u32(50).u8(0).u8(1);
  EXPECT_EQ(Payload(list), want.b);
  EXPECT_EQ(list.ToStr(), "dir=u0/1 off=1234 max=50 osd=5");
  ListChunkDirIncrementalMsg back_list;
  ASSERT_TRUE(back_list.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back_list.dir, "u0/1");
  EXPECT_EQ(back_list.off, 1234);
  EXPECT_TRUE(back_list.allow_missing);
  EXPECT_FALSE(back_list.skip_dirs);

  ResyncKVMsg kv(2, 9);
  EXPECT_EQ(Payload(kv), Bytes().u32(2).u16(9).b);
  ResyncKVMsg no_osd;
  no_osd.cf_type = 3;
  EXPECT_EQ(Payload(no_osd), Bytes().u32(3).b);
}

TEST(ResyncMsgs, ListingAnswerRoundTripAndCountCheck) {
  ListChunkDirIncrementalRespMsg m;
  m.result = 0;
  m.next_offset = 99;
  m.names = {"c1", "d"};
  m.types = {kEntryFile, kEntryDir};
  Bytes want;
  want.u32(0).u64(99).u32(8 + 3 + 2).u32(2).b += std::string("c1\0d\0", 5);
  want.u32(16).u32(2).u32(2).u32(1);
  ASSERT_EQ(Payload(m), want.b);

  ListChunkDirIncrementalRespMsg back;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.next_offset, 99);
  EXPECT_EQ(back.names, (std::vector<std::string>{"c1", "d"}));
  EXPECT_EQ(back.types, (std::vector<int32_t>{2, 1}));

  Bytes bad_types;
  bad_types.u32(0).u64(0).u32(8).u32(0).u32(16).u32(1).u32(2).u32(1);
  EXPECT_FALSE(back.DecodePayload(bad_types.data(), bad_types.size()));
}

TEST(ResyncMsgs, StatsAnswerIs117BytesInTableOrder) {
  GetOssResyncStatsRespMsg m;
  OssResyncJobStats& s = m.stats;
  s.status = 1;
  s.start_time = 2;
  s.end_time = 3;
  s.discovered_files = 4;
  s.discovered_dirs = 5;
  s.queued_files = 6;
  s.queued_dirs = 7;
  s.synced_files = 8;
  s.synced_dirs = 9;
  s.failed_files = 10;
  s.failed_dirs = 11;
  s.kv_fetched = 12;
  s.kv_synced = 13;
  s.kv_failed = 1;
  s.resync_start_ts = 15;
  s.is_fullresync = true;
  Bytes want;
  want.u32(1);
  for (uint64_t v : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 15}) want.u64(v);
  want.u8(1);
  std::string p = Payload(m);
  ASSERT_EQ(p.size(), GetOssResyncStatsRespMsg::kPayloadBytes);
  EXPECT_EQ(p, want.b);
  EXPECT_EQ(Whole(m).size(), 157u);
  EXPECT_EQ(Payload(GetOssResyncStatsRespMsg()), std::string(117, '\0'));

  GetOssResyncStatsRespMsg back;
  ASSERT_TRUE(back.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(back.stats.queued_dirs, 7);
  EXPECT_TRUE(back.stats.is_fullresync);
  // One byte short: the flag reads false and the decode fails.
  GetOssResyncStatsRespMsg cut;
  EXPECT_FALSE(cut.DecodePayload(p.data(), p.size() - 1));
  EXPECT_FALSE(cut.stats.is_fullresync);
  EXPECT_EQ(cut.stats.resync_start_ts, 15);
}

TEST(ResyncMsgs, FactoryRefusesCutAndUnterminatedPayloads) {
  ResyncLocalFileMsg push;
  push.path = "c1";
  push.osd_id = 1;
  push.len = 3;
  push.data = "xyz";
  std::string push_p = Payload(push);
  std::string push_no_nul = push_p;
  push_no_nul[4 + 2] = 'x';  // the NUL after "c1"
  ResyncLocalFileMsg push_attrs;
  push_attrs.header.featureFlags = ResyncLocalFileMsg::kHasAttrs;

  ListChunkDirIncrementalMsg list;
  list.dir = "d";
  std::string list_p = Payload(list);
  std::string list_no_nul = list_p;
  list_no_nul[4 + 1] = 'x';

  ResyncKVMsg kv_osd(2, 1);
  ResyncKVMsg kv_plain;
  GetOssResyncStatsMsg stats(1);

  struct Case {
    const char* name;
    const NetMessage& header_of;
    std::string payload;
    bool ok;
  } cases[] = {
      {"push whole", push, push_p, true},
      {"push data cut short", push, push_p.substr(0, push_p.size() - 1), false},
      {"push path without NUL", push, push_no_nul, false},
      {"push announcing attributes it lacks", push_attrs, push_p, false},
      {"notice of 3 bytes", OssResyncStartedMsg(), Bytes().u16(1).u8(0).b, true},
      {"notice of 2 bytes", OssResyncStartedMsg(), Bytes().u16(1).b, false},
      {"listing whole", list, list_p, true},
      {"listing without allow_missing", list, list_p.substr(0, list_p.size() - 1), false},
      {"listing dir without NUL", list, list_no_nul, false},
      {"kv of 4 bytes without 0x1", kv_plain, Bytes().u32(2).b, true},
      {"kv of 3 bytes", kv_plain, Bytes().u16(2).u8(0).b, false},
      {"kv with 0x1 but no osd", kv_osd, Bytes().u32(2).b, false},
      {"kv with 0x1 and osd", kv_osd, Bytes().u32(2).u16(1).b, true},
      {"stats query of 1 byte", stats, Bytes().u8(1).b, false},
  };
  for (const auto& c : cases) {
    uint16_t got = Decoded(WithPayload(c.header_of, c.payload));
    if (c.ok)
      EXPECT_EQ(got, c.header_of.opcode()) << c.name;
    else
      EXPECT_EQ(got, OpCodes::kInvalid) << c.name;
  }
}

TEST(ResyncMsgs, FactoryBuildsTheResyncAnswers) {
  NetMessageFactory f;
  std::unique_ptr<NetMessage> m(f.CreateResponseMessage(OpCodes::kListChunkDirIncrementalResp));
  EXPECT_NE(dynamic_cast<ListChunkDirIncrementalRespMsg*>(m.get()), nullptr);
  m.reset(f.CreateResponseMessage(OpCodes::kGetOssResyncStatsResp));
  EXPECT_NE(dynamic_cast<GetOssResyncStatsRespMsg*>(m.get()), nullptr);
  for (uint16_t op : {OpCodes::kResyncLocalFileResp, OpCodes::kOssResyncStartedResp, OpCodes::kResyncKVResp}) {
    m.reset(f.CreateResponseMessage(op));
    EXPECT_NE(dynamic_cast<SimpleIntMsg*>(m.get()), nullptr) << op;
  }
}

TEST(ResyncMsgs, KvPacketBytesAndRoundTrip) {
  kv_packet::Pairs items = {{"k1", "v"}, {"", std::string("\0x", 2)}};
  std::string pkt = kv_packet::Build(items);
  Bytes want;
  uint32_t b = 8 + (4 + 2 + 1 + 4 + 1 + 1) + (4 + 0 + 1 + 4 + 2 + 1);
  want.u32(b).u32(b).u32(2).str("k1").str("v").str("").str(std::string("\0x", 2));
  ASSERT_EQ(pkt, want.b);
  EXPECT_EQ(kv_packet::CollectionSize(items), b);

  kv_packet::Pairs back;
  ASSERT_TRUE(kv_packet::Parse(pkt.data() + 4, static_cast<uint32_t>(pkt.size() - 4), &back));
  EXPECT_EQ(back, items);

  // The empty batch is the bare 8-byte head.
  std::string empty = kv_packet::Build({});
  EXPECT_EQ(empty, Bytes().u32(8).u32(8).u32(0).b);
  ASSERT_TRUE(kv_packet::Parse(empty.data() + 4, 8, &back));
  EXPECT_TRUE(back.empty());
}

TEST(ResyncMsgs, KvPacketParseRefusesDamage) {
  Bytes good;
  good.u32(8 + 8 + 8).u32(1).str("key").str("val");
  Bytes no_nul = good;
  no_nul.b.back() = 'x';
  Bytes big_b = good;
  big_b.b[0] = 100;
  Bytes small_b = good;
  small_b.b[0] = 8;
  Bytes many = good;
  many.b[4] = 2;
  Bytes huge_count = good;
  huge_count.b[7] = 0x7f;
  Bytes long_string = good;
  long_string.b[8] = 0xff;
  Bytes trailing = good;
  trailing.b += "zz";

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"good", good.b, true},
      {"bytes after B are ignored", trailing.b, true},
      {"shorter than the head", good.b.substr(0, 6), false},
      {"last string without its NUL", no_nul.b, false},
      {"B larger than the packet", big_b.b, false},
      {"B smaller than the pairs", small_b.b, false},
      {"C promising more pairs than there are", many.b, false},
      {"C beyond any packet", huge_count.b, false},
      {"a string length past the end", long_string.b, false},
  };
  for (const auto& c : cases) {
    kv_packet::Pairs out = {{"stale", "x"}};
    bool ok = kv_packet::Parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

}  // namespace

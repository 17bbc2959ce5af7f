// Byte fixtures of the chunk write and read requests: each layout written
// field by field by hand, decoded back, and cut at every length.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/hex.h"

namespace {

struct Wire {
  std::string b;
  Wire& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Wire& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Wire& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Wire& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  // String field aligned to 4 from its length word.
  Wire& str(const std::string& s) {
    size_t start = b.size();
    u32(static_cast<uint32_t>(s.size()));
    b += s;
    u8(0);
    while ((b.size() - start) % 4) u8(0);
    return *this;
  }
  Wire& bucket(uint32_t a, uint32_t c, uint8_t st, uint8_t co) { return u32(a).u32(c).u8(st).u8(co); }
};

template <class M>
std::string Payload(const M& m) {
  Encoder meas;
  m.EncodePayload(meas);
  std::string buf(meas.length(), '\0');
  Encoder e(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(e);
  EXPECT_FALSE(e.Failed() && !buf.empty());
  return buf;
}

template <class M>
std::unique_ptr<M> Decode(const std::string& wire, uint16_t features, uint8_t msg_flags, bool* ok) {
  auto m = std::make_unique<M>();
  m->header.featureFlags = features;
  m->header.msgFlags = msg_flags;
  *ok = m->DecodePayload(wire.data(), wire.size());
  return m;
}

std::unique_ptr<WriteChunkMsg> SampleWrite(uint16_t features, const std::string& fh) {
  auto m = std::make_unique<WriteChunkMsg>();
  m->header.featureFlags = features;
  m->off = 4096;
  m->count = 8192;
  m->flags = 0x2;
  m->SetFh(fh);
  m->client = 7;
  m->path_info.ownerId = 0x1a;
  m->path_info.parentEntryId = "P1";
  m->osd = 3;
  return m;
}

Wire WriteTail(const std::string& fh) {
  Wire w;
  w.str(fh).u32(7).u32(0x1a).str("P1").u16(3);
  return w;
}

}  // namespace

TEST(WriteChunkMsg, PlainLayoutFixture) {
  std::string fh = "ab#c9";
  auto m = SampleWrite(0, fh);
  Wire w;
  w.u64(4096).u64(8192).u32(2);
  w.b += WriteTail(fh).b;
  EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
  // The five-character fh: NUL and two zero bytes, client 12 bytes later.
  EXPECT_EQ(w.b.substr(20 + 12, 4), std::string("\x07\0\0\0", 4));

  bool ok = false;
  auto back = Decode<WriteChunkMsg>(w.b, 0, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->Fh(), "ab#c9");
  EXPECT_EQ(back->off, 4096);
  EXPECT_EQ(back->count, 8192);
  EXPECT_EQ(back->client, 7u);
  EXPECT_EQ(back->path_info.ownerId, 0x1au);
  EXPECT_EQ(back->path_info.parentEntryId, "P1");
  EXPECT_EQ(back->osd, 3);
  // Fields the layout leaves off keep their start values.
  EXPECT_EQ(back->s3.s3off, -1);
  EXPECT_EQ(back->s3.s3i.s3size, -1);
  EXPECT_EQ(back->s3.s3i.buckets.state, S3BucketInfo::kUp);
  EXPECT_EQ(back->proj, 0u);
}

TEST(WriteChunkMsg, OptionalFieldsInOrder) {
  std::string fh = "1#2";
  uint16_t f = WriteChunkMsg::kOwnerIds | WriteChunkMsg::kProject | WriteChunkMsg::kGds;
  auto m = SampleWrite(f, fh);
  m->user = 1000;
  m->group = 100;
  m->proj = 0x1122334455667788ull;
  m->gds.dma_count = 1;
  m->gds.tag = 9;
  m->gds.key = 5;
  m->gds.gds_first[0] = 0x1000;
  m->gds.gds_second[0] = 64;
  m->gds.gds_third[0] = 0;
  Wire w;
  w.u64(4096).u64(8192).u32(2).u32(1000).u32(100).u64(0x1122334455667788ull);
  w.b += WriteTail(fh).b;
  w.u64(1).u32(9).u64(5).u64(0x1000).u64(64).u64(0);
  EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
  bool ok = false;
  auto back = Decode<WriteChunkMsg>(w.b, f, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->user, 1000u);
  EXPECT_EQ(back->group, 100u);
  EXPECT_EQ(back->proj, 0x1122334455667788ull);
  EXPECT_EQ(back->gds.total_size(), 64u);
}

TEST(WriteChunkMsg, S3BlockChosenByFirstBit) {
  std::string fh = "x";
  struct Case {
    uint16_t bits;
    Wire s3;
  };
  Wire full, etag, key, nostate, shortb;
  full.bucket(1, 2, 4, 3).u32(1).u32(6).u32(65536).str("k").str("e").u64(777).u64(4096);
  etag.bucket(1, 2, 4, 3).u32(1).u32(6).u32(65536).str("k").str("e").u64(4096);
  key.bucket(1, 2, 4, 3).u32(1).u32(6).u32(65536).str("k").u64(4096);
  nostate.u32(1).u32(2).u32(1).u32(6).u32(65536).str("k").u64(4096);
  shortb.bucket(1, 2, 4, 3).u32(1);
  const Case cases[] = {
      {0x2000 | 0x0100, full},    {0x0800 | 0x0200, etag}, {0x0400, key},
      {0x0200 | 0x0100, nostate}, {0x0100, shortb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto m = SampleWrite(c.bits, fh);
    m->s3.s3i.buckets = {1, 2, 4, 3};
    m->s3.s3i.ons3 = 1;
    m->s3.s3i.link = 6;
    m->s3.s3i.strip = 65536;
    m->s3.s3i.key = "k";
    m->s3.s3i.etag = "e";
    m->s3.s3i.s3size = 777;
    m->s3.s3off = 4096;
    Wire w = c.s3;
    w.u64(4096).u64(8192).u32(2);
    w.b += WriteTail(fh).b;
    EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
    bool ok = false;
    auto back = Decode<WriteChunkMsg>(w.b, c.bits, 1, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->s3.s3i.ons3, 1);
    EXPECT_EQ(back->osd, 3);
  }
}

TEST(WriteChunkMsg, PrefixAndCutsAndExtraBytes) {
  std::string fh = "ab#c9";
  auto m = SampleWrite(WriteChunkMsg::kOwnerIds, fh);
  m->header.msgFlags = 0x3;
  m->prefixValue = 5;
  std::string wire = Payload(*m);
  EXPECT_EQ(wire.substr(0, 4), std::string("\x05\0\0\0", 4));
  for (size_t n = 0; n < wire.size(); ++n) {
    bool ok = true;
    Decode<WriteChunkMsg>(wire.substr(0, n), WriteChunkMsg::kOwnerIds, 0x3, &ok);
    EXPECT_FALSE(ok) << "cut at " << n;
  }
  bool ok = false;
  auto back = Decode<WriteChunkMsg>(wire + "zz", WriteChunkMsg::kOwnerIds, 0x3, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back->prefixValue, 5u);
  // A string whose terminating byte is not NUL is refused.
  std::string bad = wire;
  bad[24 + 4 + 5] = 'X';
  Decode<WriteChunkMsg>(bad, WriteChunkMsg::kOwnerIds, 0x3, &ok);
  EXPECT_FALSE(ok);
}

TEST(WriteChunkMsg, TextAndMaskAndAnswer) {
  const std::string fh = "ab#c9";  // the message keeps a view of it
  auto m = SampleWrite(0, fh);
  m->user = 4294967295u;
  m->proj = 18446744073709551615ull;
  m->off = -1;
  EXPECT_EQ(m->ToStr(),
            "fh=ab#c9 peid=P1 client=7 osd=3 off=-1 count=8192 flags=2 user=4294967295 group=0 "
            "proj=18446744073709551615");
  EXPECT_EQ(m->GetFeatureMask(), 0x3fff);
  WriteChunkRespMsg r(4096);
  EXPECT_EQ(ToHex(Payload(r)), "00 10 00 00 00 00 00 00");
  WriteChunkRespMsg q(-25);
  EXPECT_EQ(ToHex(Payload(q)), "e7 ff ff ff ff ff ff ff");
}

TEST(ReadChunkMsg, PlainLayoutFixture) {
  auto m = std::make_unique<ReadChunkMsg>();
  std::string fh = "0#c1";
  m->off = 512;
  m->len = 1024;
  m->access_flags = 0;
  m->SetFh(fh);
  m->session_id = 11;
  m->path_info.ownerId = 2;
  m->path_info.parentEntryId = "";
  m->osd = 4;
  Wire w;
  w.u64(512).u64(1024).u32(0).str(fh).u32(11).u32(2).str("").u16(4);
  EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
  bool ok = false;
  auto back = Decode<ReadChunkMsg>(w.b, 0, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->Fh(), "0#c1");
  EXPECT_EQ(back->len, 1024);
  EXPECT_EQ(back->s3.s3off, -1);
  EXPECT_EQ(back->s3.s3i.s3size, -1);
  EXPECT_EQ(back->ec_block_size, -1);
  EXPECT_EQ(back->code_ver(), 0u);
  for (size_t n = 0; n < w.b.size(); ++n) {
    Decode<ReadChunkMsg>(w.b.substr(0, n), 0, 1, &ok);
    EXPECT_FALSE(ok) << "cut at " << n;
  }
}

TEST(ReadChunkMsg, FlagSelectedAndFullLayouts) {
  std::string fh = "f";
  auto make = [&](uint16_t f, uint8_t msg_flags, uint32_t ver) {
    auto m = std::make_unique<ReadChunkMsg>();
    m->header.featureFlags = f;
    m->header.msgFlags = msg_flags;
    m->prefixValue = ver;
    m->s3.s3i.buckets = {5, 0, 3, 0};
    m->s3.s3i.ons3 = 1;
    m->s3.s3i.key = "key";
    m->s3.s3i.s3size = 99;
    m->s3.s3off = 7;
    m->projid = 42;
    m->off = 1;
    m->len = 2;
    m->SetFh(fh);
    m->osd = 9;
    m->ec_block_size = 65536;
    m->ec_start_index = 3;
    m->stripe_width = 262144;
    m->migrate_retry = 1;
    m->rts = 1;
    return m;
  };
  Wire tail;
  tail.u64(1).u64(2).u32(0).str(fh).u32(0).u32(0).str("").u16(9);

  // Prefix with code_ver 0: still flag-selected, nothing else without bits.
  {
    auto m = make(0, 0x3, 0);
    Wire w;
    w.u32(0);
    w.b += tail.b;
    EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
  }
  // Flag-selected S3 block (no s3size), project id and EC pair.
  {
    uint16_t f = ReadChunkMsg::kS3 | ReadChunkMsg::kProject | ReadChunkMsg::kEC;
    auto m = make(f, 0x1, 0);
    Wire w;
    w.bucket(5, 0, 3, 0).u32(1).u32(0).u32(0).str("key").str("").u64(7).u64(42);
    w.b += tail.b;
    w.u32(65536).u32(3);
    EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
    bool ok = false;
    auto back = Decode<ReadChunkMsg>(w.b, f, 0x1, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->s3.s3i.s3size, -1);
    EXPECT_EQ(back->ec_start_index, 3u);
    EXPECT_EQ(back->projid, 42u);
  }
  // Full layout: S3 block with s3size even without 0x100, trailing fields.
  {
    auto m = make(0, 0x3, 1);
    Wire w;
    w.u32(1).bucket(5, 0, 3, 0).u32(1).u32(0).u32(0).str("key").str("").u64(99).u64(7);
    w.b += tail.b;
    w.u64(262144).u8(1).u8(1);
    EXPECT_EQ(ToHex(Payload(*m)), ToHex(w.b));
    bool ok = false;
    auto back = Decode<ReadChunkMsg>(w.b, 0, 0x3, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->code_ver(), 1u);
    EXPECT_EQ(back->s3.s3i.s3size, 99);
    EXPECT_EQ(back->rts, 1);
    // Without the two trailing bytes the decode fails.
    Decode<ReadChunkMsg>(w.b.substr(0, w.b.size() - 1), 0, 0x3, &ok);
    EXPECT_FALSE(ok);
  }
}

TEST(ReadChunkMsg, FieldSizes) {
  struct Case {
    std::string fh;
    size_t bytes;
  };
  for (const Case& c : {Case{"", 8}, Case{"abc", 8}, Case{"abcd", 12}}) {
    Encoder meas;
    meas % encdec::Str(c.fh, 4);
    EXPECT_EQ(meas.length(), c.bytes) << c.fh;
  }
  auto g = std::make_unique<GdsInfo>();
  Encoder m0;
  m0 % *g;
  EXPECT_EQ(m0.length(), 20u);
  g->dma_count = 2;
  Encoder m2;
  m2 % *g;
  EXPECT_EQ(m2.length(), 68u);
}

TEST(ReadChunkMsg, Text) {
  auto m = std::make_unique<ReadChunkMsg>();
  std::string fh = "0#c";
  m->SetFh(fh);
  m->osd = 2;
  m->off = 10;
  m->len = 20;
  m->header.featureFlags = 0x1001;
  EXPECT_EQ(
      m->ToStr(),
      "(fh=0#c osd=2 s3=s3i=(buckets=(0=up/clean 0) ons3=0 link=0 key= strip=0 etag= s3size=-1) s3off=-1 "
      "off=10 len=20 projid=0 ec_block_size=-1 ec_start_index=0 migrate_retry=0 rts=0 flags=4097 code_ver=0)");
  EXPECT_EQ(m->GetFeatureMask(), 0xffff);
}

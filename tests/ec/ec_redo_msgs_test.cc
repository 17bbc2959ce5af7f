// Byte fixtures of the redo exchange: the status query and its answer with
// the record map and the 44 attribute bytes, the redo order with its
// decision map, written by hand, decoded back and cut at every length.
#include "ec/ec_redo_msgs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/hex_bytes.h"

namespace {

Bytes& Str4(Bytes& w, const std::string& s) {
  const size_t start = w.b.size();
  w.str(s);
  while ((w.b.size() - start) % 4) w.u8(0);
  return w;
}

Bytes& Attribs(Bytes& w, const SettableFileAttribs& a) {
  return w.u32(a.mode)
      .u32(a.uid)
      .u32(a.gid)
      .u64(static_cast<uint64_t>(a.mtime_sec))
      .u64(static_cast<uint64_t>(a.mtime_nsec))
      .u64(static_cast<uint64_t>(a.atime_sec))
      .u64(static_cast<uint64_t>(a.atime_nsec));
}

std::string Payload(const NetMessage& m) {
  Encoder meas;
  m.EncodePayload(meas);
  std::string buf(meas.length(), '\0');
  Encoder e(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(e);
  EXPECT_FALSE(e.Failed());
  return buf;
}

template <class M>
std::unique_ptr<M> Decode(const std::string& wire, uint16_t features, bool* ok) {
  auto m = std::make_unique<M>();
  m->header.featureFlags = features;
  *ok = m->DecodePayload(wire.data(), wire.size());
  return m;
}

// Every cut of a valid payload fails its decode.
template <class M>
void ExpectEveryCutFails(const std::string& wire, uint16_t features) {
  for (size_t n = 0; n < wire.size(); ++n) {
    bool ok = true;
    Decode<M>(wire.substr(0, n), features, &ok);
    EXPECT_FALSE(ok) << "cut at " << n << " of " << wire.size();
  }
}

const SettableFileAttribs kAttribs{0100644, 1000, 1001, 1700000000, 999999999, -5, 7};

}  // namespace

TEST(ECRedoMsgs, StatusQueryStrings) {
  struct Case {
    std::string eid;
    size_t bytes;  // of the eid field
  };
  for (const Case& c : {Case{"ab", 8}, Case{"abc", 8}, Case{"abcd", 12}}) {
    GetECRedoStatusMsg m;
    m.eid = c.eid;
    m.chunk_dir_path = "0/1/2";
    EXPECT_EQ(Payload(m).size(), c.bytes) << c.eid;
    m.header.featureFlags = GetECRedoStatusMsg::kExtended;
    Bytes w;
    Str4(w, c.eid);
    Str4(w, "0/1/2");
    ASSERT_EQ(Payload(m), w.b);
    bool ok = false;
    auto back = Decode<GetECRedoStatusMsg>(w.b, GetECRedoStatusMsg::kExtended, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->eid, c.eid);
    EXPECT_EQ(back->chunk_dir_path, "0/1/2");
    ExpectEveryCutFails<GetECRedoStatusMsg>(w.b, GetECRedoStatusMsg::kExtended);
  }
  // A string whose NUL is missing.
  Bytes bad;
  bad.u32(2).raw({'a', 'b', 'x', 0});
  bool ok = true;
  Decode<GetECRedoStatusMsg>(bad.b, 0, &ok);
  EXPECT_FALSE(ok);
  GetECRedoStatusMsg q;
  q.eid = "E1";
  q.chunk_dir_path = "0/1";
  EXPECT_EQ(q.ToStr(), "(eid=E1 chunk_dir_path=0/1)");
}

TEST(ECRedoMsgs, StatusAnswerForms) {
  const uint16_t ext = GetECRedoStatusRespMsg::kExtended;
  GetECRedoStatusRespMsg m;
  m.header.featureFlags = ext;
  m.result = ZarnErr_DontExist;
  m.need_redo = true;
  m.records = {{"b.2.1.2.3", {3, -1, 20}}, {"a.1.1.2.3", {2, 4096, 8}}};
  m.attribs = kAttribs;
  // Keys ascending, each a bare NUL-terminated key, then the three fields.
  Bytes w;
  w.u32(8).u8(1).u32(2);
  w.str("a.1.1.2.3").u64(2).u64(4096).u64(8);
  w.str("b.2.1.2.3").u64(3).u64(static_cast<uint64_t>(-1)).u64(20);
  Attribs(w, kAttribs);
  ASSERT_EQ(Payload(m), w.b);
  EXPECT_EQ(w.size(), 4u + 1 + 4 + 2 * (29 + 9) + SettableFileAttribs::kWireBytes);
  bool ok = false;
  auto back = Decode<GetECRedoStatusRespMsg>(w.b, ext, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->result, 8u);
  EXPECT_TRUE(back->need_redo);
  EXPECT_EQ(back->records, m.records);
  EXPECT_EQ(back->attribs, kAttribs);
  ExpectEveryCutFails<GetECRedoStatusRespMsg>(w.b, ext);

  // No records to send: the payload ends after the flag although the header
  // carries 0x1; with need_redo and no records the count is 0 and the
  // attributes follow; without 0x1 neither is sent.
  struct Case {
    uint16_t flags;
    bool need_redo;
    size_t bytes;
  };
  for (const Case& c : {Case{ext, false, 5}, Case{ext, true, 5 + 4 + 44}, Case{0, true, 5}}) {
    GetECRedoStatusRespMsg r;
    r.header.featureFlags = c.flags;
    r.need_redo = c.need_redo;
    r.attribs = kAttribs;
    const std::string p = Payload(r);
    EXPECT_EQ(p.size(), c.bytes) << c.flags << " " << c.need_redo;
    auto d = Decode<GetECRedoStatusRespMsg>(p, c.flags, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(d->records.empty());
    EXPECT_EQ(d->attribs == kAttribs, c.bytes > 5);
  }

  // A key twice keeps the second record; a count beyond the bytes fails
  // before anything is built; a key without its NUL fails.
  Bytes dup;
  dup.u32(0).u8(1).u32(2);
  dup.str("k").u64(2).u64(1).u64(1);
  dup.str("k").u64(3).u64(5).u64(6);
  Attribs(dup, kAttribs);
  auto d = Decode<GetECRedoStatusRespMsg>(dup.b, ext, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(d->records, (ECPrepStatusRecordContents{{"k", {3, 5, 6}}}));
  Bytes huge;
  huge.u32(0).u8(1).u32(0xFFFFFFFF).zeros(64);
  Decode<GetECRedoStatusRespMsg>(huge.b, ext, &ok);
  EXPECT_FALSE(ok);
  Bytes no_nul;
  no_nul.u32(0).u8(1).u32(1).u32(1).u8('k').u8('x').zeros(24 + 44);
  Decode<GetECRedoStatusRespMsg>(no_nul.b, ext, &ok);
  EXPECT_FALSE(ok);
}

TEST(ECRedoMsgs, RedoOrderAndAnswer) {
  ECRedoPrepareDataMsg m;
  m.eid = "E1";
  m.chunk_dir_path = "0/1";
  m.attribs = kAttribs;
  m.redo_ops = {{"2.2.1.1.1", 0}, {"1.1.1.1.1", 1}};
  Bytes w;
  Str4(w, "E1");
  Str4(w, "0/1");
  Attribs(w, kAttribs);
  w.u32(2).str("1.1.1.1.1").u8(1).str("2.2.1.1.1").u8(0);
  ASSERT_EQ(Payload(m), w.b);
  bool ok = false;
  auto back = Decode<ECRedoPrepareDataMsg>(w.b, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->eid, "E1");
  EXPECT_EQ(back->chunk_dir_path, "0/1");
  EXPECT_EQ(back->attribs, kAttribs);
  EXPECT_EQ(back->redo_ops, m.redo_ops);
  EXPECT_EQ(back->ToStr(), "(eid=E1 chunk_dir_path=0/1)");
  ExpectEveryCutFails<ECRedoPrepareDataMsg>(w.b, 0);

  // A repeated key takes the later decision; other decision bytes pass
  // through for the redo to ignore; a count past the bytes fails.
  Bytes dup;
  Str4(dup, "E1");
  Str4(dup, "0/1");
  Attribs(dup, kAttribs);
  dup.u32(3).str("k").u8(1).str("k").u8(0).str("j").u8(7);
  back = Decode<ECRedoPrepareDataMsg>(dup.b, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->redo_ops, (ECRedoOpMap{{"j", 7}, {"k", 0}}));
  Bytes huge;
  Str4(huge, "E1");
  Str4(huge, "0/1");
  Attribs(huge, kAttribs);
  huge.u32(1000000).zeros(32);
  Decode<ECRedoPrepareDataMsg>(huge.b, 0, &ok);
  EXPECT_FALSE(ok);

  ECRedoPrepareDataRespMsg r;
  r.result = ZarnErr_UnknownOsd;
  Bytes rw;
  rw.u32(15);
  ASSERT_EQ(Payload(r), rw.b);
  auto rb = Decode<ECRedoPrepareDataRespMsg>(rw.b, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(rb->result, 15);
  ExpectEveryCutFails<ECRedoPrepareDataRespMsg>(rw.b, 0);
}

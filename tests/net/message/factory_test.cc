#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "cluster/groups/pattern_resp_msgs.h"
#include "net/message/catalogue/bucket_link_msgs.h"
#include "net/message/catalogue/catalogue_responses.h"
#include "net/message/catalogue/record_answers.h"
#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/message/pending_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "nodes/node_list_resp_msgs.h"

namespace {

struct OpMask {
  uint16_t opcode;
  uint16_t mask;
};

// Served request opcodes and their accepted feature bits.
const OpMask kRequestTable[] = {
    {1013, 0x1},    {1019, 0x3f}, {1020, 0xff},   {1023, 0x0},   {1027, 0x0},    {1029, 0x0},    {1031, 0x7},
    {1045, 0x0},    {1051, 0x0},  {1052, 0x0},    {1055, 0x7},   {1059, 0x0},    {1060, 0x0},    {1062, 0x0},
    {1070, 0x0},    {1077, 0x0},  {1081, 0x0},    {1127, 0x0},   {1129, 0x0},    {1135, 0x1},    {1137, 0x0},
    {1143, 0x0},    {1147, 0x0},  {1159, 0x1},    {1174, 0x0},   {1192, 0x1},    {1210, 0x0},    {1212, 0x0},
    {1216, 0x0},    {1222, 0x0},  {1225, 0x0},    {1228, 0x0},   {2011, 0x7f},   {2017, 0x7f},   {2021, 0xfff},
    {2031, 0x1},    {2033, 0xff}, {2051, 0x1},    {2077, 0x0},   {2083, 0x1fff}, {2087, 0x1},    {2089, 0x1},
    {2091, 0x5},    {2093, 0x0},  {2095, 0x0},    {2097, 0x0},   {2125, 0x1f},   {2137, 0x0},    {2143, 0x1},
    {2157, 0x3},    {2175, 0xf},  {2185, 0x0},    {2187, 0x17},  {2199, 0x0},    {2201, 0x0},    {2203, 0x1},
    {2205, 0x0},    {2207, 0x0},  {2208, 0x0},    {2209, 0x0},   {2210, 0x0},    {2211, 0x0},    {3007, 0x3fd},
    {3009, 0x3fff}, {3013, 0x3f}, {3019, 0xffff}, {3046, 0x1ff}, {3047, 0x0},    {4001, 0x0},    {4003, 0x0},
    {4007, 0x0},    {4011, 0x0},  {6004, 0x1},    {6007, 0x0},   {9003, 0xf},    {9005, 0x21ff}, {9007, 0x17f},
    {9008, 0x0},    {9101, 0x0},  {9102, 0x0},    {9103, 0x0},   {9104, 0x0},    {9105, 0x0},    {9106, 0x0},
};

// Answer opcodes of the shared answer table and their accepted feature bits.
const OpMask kResponseTable[] = {
    {1014, 0x0},  {1018, 0x3ff}, {1022, 0x0},  {1024, 0x0}, {1026, 0x0}, {1028, 0x0}, {1030, 0x0},  {1032, 0x7},
    {1040, 0x0},  {1042, 0x0},   {1046, 0x0},  {1048, 0x0}, {1050, 0x0}, {1054, 0x3}, {1056, 0x0},  {1058, 0x0},
    {1061, 0x0},  {1063, 0x0},   {1065, 0x0},  {1067, 0x1}, {1069, 0x0}, {1072, 0x0}, {1074, 0x0},  {1076, 0x0},
    {1078, 0x0},  {1080, 0x0},   {1082, 0x0},  {1084, 0x0}, {1089, 0x3}, {1092, 0x0}, {1094, 0x0},  {1096, 0x0},
    {1105, 0x1},  {1106, 0x0},   {1108, 0x0},  {1110, 0x0}, {1112, 0x0}, {1114, 0x0}, {1116, 0x7},  {1118, 0x0},
    {1120, 0x0},  {1122, 0x0},   {1128, 0x0},  {1130, 0x0}, {1132, 0x0}, {1134, 0x0}, {1136, 0x0},  {1138, 0x0},
    {1144, 0x0},  {1146, 0x2},   {1152, 0x3},  {1154, 0x7}, {1156, 0x0}, {1158, 0x0}, {1160, 0x0},  {1164, 0x0},
    {1166, 0x3},  {1168, 0x0},   {1170, 0x0},  {1179, 0x0}, {1181, 0x0}, {1183, 0x0}, {1185, 0x0},  {1187, 0x0},
    {1189, 0x0},  {1191, 0x0},   {1193, 0x0},  {1195, 0x0}, {1197, 0x0}, {1199, 0x0}, {1201, 0x0},  {1205, 0x0},
    {1209, 0x0},  {1211, 0x0},   {1213, 0x0},  {1215, 0x0}, {1217, 0x0}, {1219, 0x0}, {1229, 0x0},  {2002, 0x0},
    {2004, 0x0},  {2006, 0x0},   {2008, 0x0},  {2012, 0x0}, {2016, 0x3}, {2018, 0x1}, {2020, 0x0},  {2022, 0x3},
    {2024, 0x1},  {2026, 0x0},   {2030, 0x3},  {2032, 0x0}, {2034, 0x3}, {2036, 0x0}, {2038, 0x0},  {2040, 0x0},
    {2042, 0x3},  {2044, 0x0},   {2046, 0xfe}, {2048, 0x0}, {2050, 0x0}, {2052, 0x7}, {2054, 0x0},  {2056, 0x0},
    {2058, 0x0},  {2060, 0x0},   {2062, 0x0},  {2064, 0x0}, {2070, 0x0}, {2072, 0x0}, {2076, 0x0},  {2078, 0x0},
    {2080, 0x0},  {2082, 0x0},   {2084, 0x0},  {2088, 0x0}, {2090, 0x0}, {2092, 0x1}, {2094, 0x0},  {2096, 0x0},
    {2098, 0x0},  {2100, 0x0},   {2106, 0x0},  {2108, 0x0}, {2110, 0x0}, {2112, 0x0}, {2114, 0x0},  {2116, 0x0},
    {2118, 0x0},  {2120, 0xf},   {2122, 0x0},  {2124, 0x0}, {2126, 0xf}, {2128, 0x1}, {2130, 0x0},  {2132, 0x0},
    {2136, 0x0},  {2138, 0x0},   {2142, 0x0},  {2144, 0x0}, {2150, 0x0}, {2152, 0x0}, {2156, 0x0},  {2158, 0x0},
    {2160, 0x0},  {2172, 0x0},   {2174, 0x2},  {2176, 0x0}, {2180, 0x0}, {2182, 0x0}, {2184, 0x12}, {2186, 0x0},
    {2188, 0x0},  {2190, 0x1},   {2192, 0x0},  {2198, 0x0}, {2200, 0x0}, {2202, 0x0}, {2204, 0x1},  {2206, 0x0},
    {3002, 0x3f}, {3004, 0x1},   {3008, 0x7},  {3010, 0x0}, {3014, 0x0}, {3026, 0x0}, {3028, 0x0},  {3030, 0x0},
    {3032, 0x0},  {3034, 0x0},   {3040, 0x1},  {4009, 0x0}, {6010, 0x0}, {7118, 0x0}, {9004, 0x0},  {9006, 0x0},
    {9202, 0x0},
};

}  // namespace

TEST(Factory, KnowsExactlyTheTablesOverAllOpcodes) {
  std::map<int, uint16_t> want_req, want_resp;
  for (const auto& e : kRequestTable) want_req[e.opcode] = e.mask;
  for (const auto& e : kResponseTable) want_resp[e.opcode] = e.mask;
  ASSERT_EQ(want_req.size(), 84u);
  ASSERT_EQ(want_resp.size(), 177u);
  // Served, but only by the handlers that the daemon registers on top of
  // this factory (the KV maintenance requests): no stand-in for them here.
  for (int op : {1159, 1192, 1210}) want_req.erase(op);
  // Likewise the group commands and their answers (cluster/groups).
  for (int op : {1045, 1060, 1077, 1081, 1212, 1216}) want_req.erase(op);
  for (int op : {1046, 1061, 1078, 1082, 1213, 1217}) want_resp.erase(op);
  // The osd commands, likewise (the App's osd command handlers).
  for (int op : {1027, 1127, 1129, 1135, 1137, 2031}) want_req.erase(op);
  // The same for the chunk maintenance handlers, whose answers (read back by
  // a master from its slave) they register with them.
  for (int op : {2011, 2017, 2021, 2033, 2091, 2175, 3007, 3013}) want_req.erase(op);
  for (int op : {2018, 2022, 2034, 2092, 3008}) want_resp.erase(op);
  // The resync handlers of the receiving osd (resync/mirror).
  for (int op : {2083, 2087, 2089, 2093, 2143}) want_req.erase(op);
  // The usage queries and their answers (quota).
  for (int op : {2097, 2125}) want_req.erase(op);
  for (int op : {2098, 2126}) want_resp.erase(op);
  // The redo exchange of erasure-coded writes, likewise (ec/redo).
  for (int op : {2203, 2205}) want_req.erase(op);
  for (int op : {2204, 2206}) want_resp.erase(op);
  // EC resync on the receiving osd (resync/ec; 9103 in app), with the answers
  // their factory entries held.
  for (int op : {2201, 2207, 2208, 2209, 2210, 9101, 9102, 9103, 9104}) want_req.erase(op);
  want_resp.erase(2202);
  // The migration handlers, likewise (migrate).
  for (int op : {2211, 9003, 9005, 9007}) want_req.erase(op);
  // The tiering commands and the clean check's answer (the App's tiering
  // handlers).
  for (int op : {1147, 2137}) want_req.erase(op);
  want_resp.erase(2138);
  // The statistics queries and the debug console, with their answers (stats).
  for (int op : {1029, 1031, 2051, 6004, 6007}) want_req.erase(op);
  for (int op : {1032, 2052}) want_resp.erase(op);
  // The NIC refresh order and status dump (the App's NIC handlers).
  for (int op : {1052, 1228}) want_req.erase(op);
  want_resp.erase(1229);

  // The daemon's factory: the framework's tables plus the catalogue's answers.
  NetMessageFactory f;
  RegisterCatalogueResponses(f);
  RegisterRecordAnswers(f);
  RegisterBucketLinkAnswers(f);
  RegisterPatternAnswers(f);
  RegisterNodeListResponses(f);
  std::map<int, uint16_t> got_req, got_resp;
  for (int op = 0; op < 65536; ++op) {
    std::unique_ptr<NetMessage> resp(f.CreateResponseMessage(static_cast<uint16_t>(op)));
    if (resp) {
      EXPECT_EQ(resp->opcode(), op);
      got_resp[op] = resp->GetFeatureMask();
    }
    std::unique_ptr<NetMessage> msg(f.CreateMessage(static_cast<uint16_t>(op)));
    ASSERT_NE(msg, nullptr);
    if (msg->opcode() != 0) {
      EXPECT_EQ(msg->opcode(), op);
      if (!resp) got_req[op] = msg->GetFeatureMask();
    }
  }
  EXPECT_EQ(got_req, want_req);
  EXPECT_EQ(got_resp, want_resp);
}

TEST(Factory, UnknownOpcodesGiveAnInvalidSimpleMsg) {
  NetMessageFactory f;
  for (int op : {0, 1, 1015, 65535}) {
    std::unique_ptr<NetMessage> m(f.CreateMessage(static_cast<uint16_t>(op)));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->opcode(), 0) << op;
    EXPECT_NE(dynamic_cast<SimpleMsg*>(m.get()), nullptr);
  }
  for (int op : {1113, 2000, 5000}) EXPECT_EQ(f.CreateResponseMessage(static_cast<uint16_t>(op)), nullptr);
}

TEST(Factory, BuildsTheRightClasses) {
  NetMessageFactory f;
  std::unique_ptr<NetMessage> m(f.CreateMessage(3010));
  EXPECT_NE(dynamic_cast<WriteChunkRespMsg*>(m.get()), nullptr);
  m.reset(f.CreateMessage(1105));
  EXPECT_NE(dynamic_cast<MirrorPingMsg*>(m.get()), nullptr);
  m.reset(f.CreateMessage(1225));
  EXPECT_NE(dynamic_cast<PublishNicsStatesRespMsg*>(m.get()), nullptr);
  m.reset(f.CreateMessage(4009));
  EXPECT_NE(dynamic_cast<SpecialRespMsg*>(m.get()), nullptr);
  m.reset(f.CreateMessage(1019));
  auto* hb = dynamic_cast<HeartbeatRequestMsg*>(m.get());
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(hb->header.featureFlags, 0xd);
  hb->RemoveIpv6Flag();
  EXPECT_EQ(hb->header.featureFlags, 0xc);
  hb->RemoveSyncNicFlag();
  EXPECT_EQ(hb->header.featureFlags, 0x8);
  hb->RemoveVersionInfo();
  EXPECT_EQ(hb->header.featureFlags, 0x0);
}

// A later subsystem adds its handler with one registration line.
class TestDebugMsgEx : public DebugMsg {
 public:
  bool Process(RespCtx&) override { return true; }
};

TEST(Factory, RegisteringAHandlerReplacesItsStandIn) {
  NetMessageFactory f;
  std::unique_ptr<NetMessage> before(f.CreateMessage(1029));
  EXPECT_EQ(dynamic_cast<TestDebugMsgEx*>(before.get()), nullptr);
  f.RegisterRequest(1029, &MakeNetMessage<TestDebugMsgEx>);
  std::unique_ptr<NetMessage> after(f.CreateMessage(1029));
  EXPECT_NE(dynamic_cast<TestDebugMsgEx*>(after.get()), nullptr);
}

// Every receiving thread asks the one factory at once: each must get what a
// lone caller gets, for every opcode (run under ThreadSanitizer as well).
TEST(Factory, ConcurrentCreationIsSafe) {
  NetMessageFactory f;
  RegisterCatalogueResponses(f);
  RegisterRecordAnswers(f);
  RegisterBucketLinkAnswers(f);
  RegisterPatternAnswers(f);
  struct Made {
    const std::type_info* type;
    uint16_t opcode;
    uint16_t mask;
    bool operator==(const Made& o) const { return *type == *o.type && opcode == o.opcode && mask == o.mask; }
  };
  auto make = [&f](int op) {
    std::unique_ptr<NetMessage> m(f.CreateMessage(static_cast<uint16_t>(op)));
    return Made{&typeid(*m), m->opcode(), m->GetFeatureMask()};
  };
  constexpr int kOps = 65536;
  std::vector<Made> want;
  for (int op = 0; op < kOps; ++op) want.push_back(make(op));
  constexpr int kThreads = 4;
  std::vector<std::vector<Made>> got(kThreads, std::vector<Made>(kOps, Made{&typeid(void), 0, 0}));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread walks from another start, so they meet on every slot.
      for (int i = 0; i < kOps; ++i) {
        int op = (i + t * (kOps / kThreads)) % kOps;
        got[t][op] = make(op);
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    int wrong = 0;
    for (int op = 0; op < kOps && wrong < 5; ++op)
      if (!(got[t][op] == want[op])) {
        ++wrong;
        ADD_FAILURE() << "thread " << t << " opcode " << op << " got " << got[t][op].type->name() << "/"
                      << got[t][op].opcode << " want " << want[op].type->name() << "/" << want[op].opcode;
      }
  }
  // The walk covered served requests, answers and unknown opcodes alike.
  EXPECT_EQ(want[3009].opcode, 3009);
  EXPECT_EQ(want[3010].opcode, 3010);
  EXPECT_EQ(want[1015].opcode, 0);
}

TEST(OpCodes, Names) {
  struct Case {
    int op;
    const char* name;
  } cases[] = {
      {0, "Invalid"},
      {3019, "ReadChunk"},
      {1112, "GetGroupsSnapshotResp"},
      {1113, "OsdBalance"},
      {9003, "9003"},
      {-5, "-5"},
      {65535, "65535"},
      {2008, "UnlinkFileResp"},
      {2012, "UnlinkFileResp"},
      {1144, "GetLastPingPerrResp"},
      {1146, "GetS3InfoREsp"},
      {4009, "SpecialResp"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpCodes::ToStr(c.op), c.name) << c.op;
  EXPECT_EQ(OpCodes::Table().names().size(), 350u);
}

TEST(OpCodes, FirstCallsFromManyThreadsAgree) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = OpCodes::ToStr(3009); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "WriteChunk");
}

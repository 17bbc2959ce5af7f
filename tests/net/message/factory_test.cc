#include <gtest/gtest.h>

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
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"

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
  m.reset(f.CreateMessage(1225));
  EXPECT_NE(dynamic_cast<PublishNicsStatesRespMsg*>(m.get()), nullptr);
  m.reset(f.CreateMessage(4009));
  EXPECT_NE(dynamic_cast<SpecialRespMsg*>(m.get()), nullptr);
  // A heartbeat request starts with every answer part it may ask for.
  auto hb = std::make_unique<HeartbeatRequestMsg>();
  EXPECT_EQ(hb->header.featureFlags, 0xd);
  hb->RemoveIpv6Flag();
  EXPECT_EQ(hb->header.featureFlags, 0xc);
  hb->RemoveSyncNicFlag();
  EXPECT_EQ(hb->header.featureFlags, 0x8);
  hb->RemoveVersionInfo();
  EXPECT_EQ(hb->header.featureFlags, 0x0);
}

// A subsystem adds its handler with one registration line; before it, the
// opcode is refused like any unknown one.
class TestDebugMsgEx : public DebugMsg {
 public:
  bool Process(RespCtx&) override { return true; }
};

TEST(Factory, RegisteringAHandlerServesItsOpcode) {
  NetMessageFactory f;
  std::unique_ptr<NetMessage> before(f.CreateMessage(1029));
  EXPECT_EQ(before->opcode(), 0);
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
    const NetMessage& built = *m;
    return Made{&typeid(built), m->opcode(), m->GetFeatureMask()};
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
  EXPECT_EQ(want[1225].opcode, 1225);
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

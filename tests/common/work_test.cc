#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/list_work_container.h"
#include "common/special_work.h"
#include "common/user_work_container.h"
#include "common/work.h"
#include "common/work_info.h"
#include "engine_test_util.h"
#include "support/log_capture.h"

namespace {

std::string Tag(Work* w) { return w->ToStr(); }

class DetailMsg : public WorkMsg {
 public:
  std::string ToStr() const override { return "WriteMsg len=4096"; }
};
class PlainMsg : public WorkMsg {};

IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.type = IpAddrType_V4;
  ip.addr[0] = a;
  ip.addr[1] = b;
  ip.addr[2] = c;
  ip.addr[3] = d;
  return ip;
}

}  // namespace

TEST(UserWorkContainerTest, ServesUsersInTurn) {
  UserWorkContainer c;
  c.AddWork(new TagWork("a1"), 1);
  c.AddWork(new TagWork("a2"), 1);
  c.AddWork(new TagWork("a3"), 1);
  c.AddWork(new TagWork("b1"), 2);
  EXPECT_EQ(c.GetSize(), 4u);
  std::vector<std::string> got;
  while (!c.IsEmpty()) {
    Work* peek = c.PeekWork();
    Work* w = c.GetAndPopNextWork();
    EXPECT_EQ(peek, w);
    got.push_back(Tag(w));
    delete w;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  EXPECT_EQ(c.StatsToStr(), "QueueType=UserWorkContainer\nNrWorksTotal=0\nNrUserQueues=0\n");
}

TEST(UserWorkContainerTest, UserAddedDuringTurnJoinsByPosition) {
  UserWorkContainer c;
  c.AddWork(new TagWork("u2a"), 2);
  c.AddWork(new TagWork("u2b"), 2);
  c.AddWork(new TagWork("u5a"), 5);
  std::unique_ptr<Work> first(c.GetAndPopNextWork());  // u2a; cursor at 5
  EXPECT_EQ(Tag(first.get()), "u2a");
  c.AddWork(new TagWork("u7a"), 7);  // after the cursor: this turn
  c.AddWork(new TagWork("u1a"), 1);  // before the cursor: next turn
  std::vector<std::string> got;
  while (!c.IsEmpty()) {
    std::unique_ptr<Work> w(c.GetAndPopNextWork());
    got.push_back(Tag(w.get()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"u5a", "u7a", "u1a", "u2b"}));
}

TEST(UserWorkContainerTest, EmptiedUserLeavesTheStatsAndComesBack) {
  UserWorkContainer c;
  c.AddWork(new TagWork("x"), 3);
  c.AddWork(new TagWork("y"), 4294967295u);
  EXPECT_EQ(c.StatsToStr(),
            "QueueType=UserWorkContainer\nNrWorksTotal=2\nNrUserQueues=2\n"
            "* UserId=3 NrWorks=1\n* UserId=-1 NrWorks=1\n");
  delete c.GetAndPopNextWork();
  EXPECT_EQ(c.StatsToStr(),
            "QueueType=UserWorkContainer\nNrWorksTotal=1\nNrUserQueues=1\n"
            "* UserId=-1 NrWorks=1\n");
  c.AddWork(new TagWork("z"), 3);
  EXPECT_NE(c.StatsToStr().find("* UserId=3 NrWorks=1\n"), std::string::npos);
}

TEST(WorkContainerTest, DestroyingAContainerDestroysItsWorks) {
  std::atomic<int> destroyed{0};
  {
    ListWorkContainer l;
    UserWorkContainer u;
    for (int i = 0; i < 3; i++) l.AddWork(new TagWork("l", -1, nullptr, &destroyed), 0);
    for (int i = 0; i < 4; i++) u.AddWork(new TagWork("u", -1, nullptr, &destroyed), i % 2);
  }
  EXPECT_EQ(destroyed.load(), 7);
}

TEST(ListWorkContainerTest, FifoAndStats) {
  ListWorkContainer l;
  EXPECT_EQ(l.PeekWork(), nullptr);
  l.AddWork(new TagWork("1"), 9);
  l.AddWork(new TagWork("2"), 1);
  EXPECT_EQ(l.StatsToStr(), "QueueType=ListWorkContainer\nQueueLen=2\n");
  std::unique_ptr<Work> a(l.GetAndPopNextWork());
  std::unique_ptr<Work> b(l.GetAndPopNextWork());
  EXPECT_EQ(Tag(a.get()), "1");
  EXPECT_EQ(Tag(b.get()), "2");
  EXPECT_TRUE(l.IsEmpty());
}

namespace mc_test {
class NestedWork : public Work {
 public:
  void Process(char*, uint32_t, char*, uint32_t) override {}
};
}  // namespace mc_test

TEST(WorkTest, ClassNames) {
  struct Case {
    const char* recorded;
    const char* want;
  };
  const Case cases[] = {
      {"27IncomingPreprocessedMsgWork", "IncomingPreprocessedMsgWork"},
      {"9DummyWork", "DummyWork"},
      {"*9DummyWork", "DummyWork"},
      {"N2mc11SpecialWorkE", "N2mc11SpecialWorkE"},
      {"1234", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Work::StripTypeName(c.recorded), c.want) << c.recorded;
  EXPECT_EQ(DummyWork().ClassName(), "DummyWork");
  EXPECT_EQ(mc::SpecialWork(3, nullptr).ClassName(), "N2mc11SpecialWorkE");
  EXPECT_EQ(mc_test::NestedWork().ClassName(), "N7mc_test10NestedWorkE");
}

TEST(WorkTest, SpecialWorkCountsUnderCombinedKey) {
  EXPECT_EQ(mc::SpecialWork(3, nullptr).GetCidrId(), 31057);
  EXPECT_EQ(mc::SpecialWork(0, nullptr).GetCidrId(), 1057);
  LogCapture cap(LogErr);
  EXPECT_EQ(mc::SpecialWork(-2, nullptr).GetCidrId(), -1);
  EXPECT_TRUE(cap.Contains("id1=-2 and id2=1057 must be non-negative integers."));
}

TEST(WorkInfoTest, IdleRecordLeavesOutputsAlone) {
  WorkInfo info(7, "w0-1");
  std::string name = "n", op = "o", details = "d", client = "c";
  TimeFine start;
  EXPECT_FALSE(info.GetInfo(name, op, details, start, client));
  EXPECT_EQ(name + op + details + client, "nodc");
}

TEST(WorkInfoTest, RecordFollowsTheWorkAndItsMessage) {
  auto info = std::make_shared<WorkInfo>(7, "w0-1");
  TagWork w("chunk 42");
  w.SetWorkInfo(info);
  std::string name, op, details, client = "untouched";
  TimeFine start;
  ASSERT_TRUE(info->GetInfo(name, op, details, start, client));
  EXPECT_EQ(name, "w0-1");
  EXPECT_EQ(op, "TagWork");
  EXPECT_EQ(details, "chunk 42");
  EXPECT_EQ(client, "untouched");

  DetailMsg msg;
  WorkPeer peer{3, 12, V4(10, 1, 2, 3)};
  w.SetOpType("WriteLocal", &msg, peer);
  ASSERT_TRUE(info->GetInfo(name, op, details, start, client));
  EXPECT_EQ(op, "WriteLocal");
  EXPECT_EQ(details, "WriteMsg len=4096");
  EXPECT_EQ(client, "client.12.10.1.2.3");

  w.SetInfoMsgNull();
  ASSERT_TRUE(info->GetInfo(name, op, details, start, client));
  EXPECT_EQ(details, "chunk 42");

  PlainMsg plain;
  w.SetOpType("Ping", &plain, WorkPeer{9, 1, IpAddr{}});
  ASSERT_TRUE(info->GetInfo(name, op, details, start, client));
  EXPECT_EQ(details, "NoMsgDetails");
  EXPECT_EQ(client, "9.1.0.0.0.0");  // no usable family: the zero IPv4 address
}

TEST(WorkInfoTest, AddressTexts) {
  IpAddr mapped;
  mapped.type = IpAddrType_V6;
  mapped.addr[10] = 0xff;
  mapped.addr[11] = 0xff;
  mapped.addr[12] = 10;
  mapped.addr[13] = 1;
  mapped.addr[14] = 2;
  mapped.addr[15] = 3;
  IpAddr v6;
  v6.type = IpAddrType_V6;
  v6.addr[0] = 0xfe;
  v6.addr[1] = 0x80;
  v6.addr[15] = 1;
  IpAddr other;
  other.type = static_cast<IpAddrType>(2);
  EXPECT_EQ(WorkInfo::AddrText(mapped), "10.1.2.3");
  EXPECT_EQ(WorkInfo::AddrText(v6), "fe80::1");
  EXPECT_EQ(WorkInfo::AddrText(V4(192, 168, 0, 9)), "192.168.0.9");
  EXPECT_EQ(WorkInfo::AddrText(other), "UnknownAddrType");
  const char* names[] = {"0", "mds", "oss", "client", "mgr", "agent", "6"};
  for (uint32_t t = 0; t < 7; t++) EXPECT_EQ(WorkInfo::NodeTypeName(t), names[t]);
}

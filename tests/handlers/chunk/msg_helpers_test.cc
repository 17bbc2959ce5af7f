// The standby gate, the forwarding-result helpers and the EC fold of the
// maintenance frame, answered over a real socket pair; the session of a request.
#include "handlers/chunk/msg_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chunk_server_fixture.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "handlers/chunk/maint_frame.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "net/server/socket_response_sink.h"
#include "storage/chunk/session_store.h"
#include "support/test_dir.h"

namespace {

struct Answers {
  Answers() {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    server.reset(a);
    client.reset(b);
    sink = std::make_unique<SocketResponseSink>(server.get());
    ctx.sock = sink.get();
    ctx.send_buf = buf;
    ctx.send_buf_size = sizeof(buf);
  }
  // The next answer's code and text, or code -1 when none is waiting.
  std::pair<int32_t, std::string> Next() {
    if (!client->WaitForIncomingData(0)) return {-1, ""};
    char hdr[40];
    client->RecvExactT(hdr, 40, 0, 1000);
    NetMessageHeader h;
    NetMessageHeader::Parse(hdr, 40, &h);
    std::string p(h.msgLength - 40, '\0');
    client->RecvExactT(p.data(), p.size(), 0, 1000);
    EXPECT_EQ(h.opcode, 4009);
    int32_t code;
    uint32_t n;
    memcpy(&code, p.data(), 4);
    memcpy(&n, p.data() + 4, 4);
    raw_len = h.msgLength;
    return {code, p.substr(8, n)};
  }
  std::unique_ptr<StandardSocket> server, client;
  std::unique_ptr<SocketResponseSink> sink;
  NetMessage::RespCtx ctx;
  char buf[4096];
  uint32_t raw_len = 0;
};

}  // namespace

TEST(MsgHelperStandby, GateByTickCount) {
  ChunkHandlerEnv env;
  int16_t ticks = 1;
  env.osd.standby_ticks = [&] { return ticks; };
  Answers a;
  EXPECT_EQ(MsgHelperStandby::checkStandbyState(a.ctx, true, env), ZarnErr_OK);
  EXPECT_EQ(a.Next().first, -1);
  for (int16_t t : {0, -1}) {
    ticks = t;
    EXPECT_EQ(MsgHelperStandby::checkStandbyState(a.ctx, false, env), ZarnErr_RpcSendFailed);
    EXPECT_EQ(a.Next().first, -1);
    EXPECT_EQ(MsgHelperStandby::checkStandbyState(a.ctx, true, env), ZarnErr_RpcSendFailed);
    auto ans = a.Next();
    EXPECT_EQ(ans.first, 1);
    EXPECT_EQ(ans.second, "Checking standby state failed. ");
    EXPECT_EQ(a.raw_len, 80u);
  }
}

TEST(MsgUtils, GetOsdFDRefusals) {
  // Each kind hands out a dup() of its own directory; the replica one is
  // missing.
  TestDir dir;
  std::map<OsdFDType, int> dirs;
  std::map<OsdFDType, ino_t> inodes;
  for (auto [kind, name] : {std::pair{OsdFDType::kChunkFD, "chunks"}, std::pair{OsdFDType::kStandbyFD, "standby"},
                            std::pair{OsdFDType::kEcFD, "ec"}}) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
    dirs[kind] = open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(fstat(dirs[kind], &st), 0);
    inodes[kind] = st.st_ino;
  }
  auto inode_of = [](const UniqueFd& fd) {
    struct stat st {};
    return fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
  };
  ChunkHandlerEnv env;
  uint32_t state = 0;
  env.osd.consistency = [&](uint16_t o, uint32_t* s) {
    *s = state;
    return o == 1;
  };
  env.osd.osd_fd = [&](uint16_t, OsdFDType kind) {
    auto it = dirs.find(kind);
    return it == dirs.end() ? UniqueFd() : UniqueFd(fcntl(it->second, F_DUPFD_CLOEXEC, 0));
  };
  Answers a;
  bool answered = true;
  MsgUtils::Context plain{9, false, false, false, false};
  EXPECT_FALSE(MsgUtils::GetOsdFD(a.ctx, env, plain, &answered).valid());
  EXPECT_FALSE(answered);
  MsgUtils::Context mirror{1, true, false, false, false};
  EXPECT_FALSE(MsgUtils::GetOsdFD(a.ctx, env, mirror, &answered).valid());
  EXPECT_TRUE(answered);
  EXPECT_EQ(a.Next().second, "Refuse req osd_type=Mirror osd=1");
  state = 1;
  MsgUtils::Context standby{1, false, false, true, false};
  UniqueFd got = MsgUtils::GetOsdFD(a.ctx, env, standby, &answered);
  EXPECT_EQ(inode_of(got), inodes[OsdFDType::kStandbyFD]);
  EXPECT_NE(got.get(), dirs[OsdFDType::kStandbyFD]);
  EXPECT_FALSE(answered);
  MsgUtils::Context ec{1, false, false, false, true};
  EXPECT_FALSE(MsgUtils::GetOsdFD(a.ctx, env, ec, &answered).valid());
  EXPECT_EQ(a.Next().second, "Refuse req as in non-good osd_type=EC osd=1");
  ec.skip_state_check = true;
  EXPECT_EQ(inode_of(MsgUtils::GetOsdFD(a.ctx, env, ec, &answered)), inodes[OsdFDType::kEcFD]);
  for (auto& [k, fd] : dirs) close(fd);
}

TEST(MsgUtils, ProcessSlaveRetMarksResyncOnlyAfterTenErrorsWithTwoNetworks) {
  ChunkHandlerEnv env;
  MirrorMapper mirrors;
  std::list<uint16_t> nm;
  ASSERT_TRUE(mirrors.SyncGroupsFromLists({4}, {OsdGroup{1, 2}}, 0, nullptr, nm));
  env.mirror_map = &mirrors;
  uint16_t errs = 0;
  env.osd.mirror_conn_err = [&](uint16_t, bool failed) { return errs = failed ? errs + 1 : 0; };
  int marked = 0;
  env.osd.set_mirror_needs_resync = [&](uint16_t m) {
    marked += m == 1;
    return true;
  };
  uint32_t cidrs = 2;
  env.cidr_count = [&] { return cidrs; };
  Answers a;
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(MsgUtils::ProcessSlaveRet(a.ctx, env, 4, 2, ZarnErr_RpcSendFailed), ZarnErr_RpcSendFailed);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(a.Next().second, "Communication with slave failed. mirror group ID: 4");
  EXPECT_EQ(MsgUtils::ProcessSlaveRet(a.ctx, env, 4, 2, ZarnErr_RpcSendFailed), ZarnErr_OK);
  EXPECT_EQ(marked, 1);
  // A good socket state resets the count; the failure still refuses.
  EXPECT_EQ(MsgUtils::ProcessSlaveRet(a.ctx, env, 4, 1, ZarnErr_RpcTimedout), ZarnErr_RpcSendFailed);
  EXPECT_EQ(errs, 0);
  // One client network: never marked.
  cidrs = 1;
  errs = 20;
  EXPECT_EQ(MsgUtils::ProcessSlaveRet(a.ctx, env, 4, 2, ZarnErr_RpcSendFailed), ZarnErr_RpcSendFailed);
  EXPECT_EQ(marked, 1);
}

TEST(MsgUtils, ProcessECSlaveRetMarksThePairAndAnswersNothing) {
  ChunkHandlerEnv env;
  uint16_t errs = 9;
  env.osd.ec_conn_err = [&](uint16_t, uint16_t, bool failed) { return errs = failed ? errs + 1 : 0; };
  std::pair<uint16_t, uint16_t> marked{0, 0};
  bool mgr_ok = false;
  env.osd.set_ec_needs_resync = [&](uint16_t m, uint16_t s) {
    marked = {m, s};
    return mgr_ok;
  };
  env.cidr_count = [] { return 2u; };
  bool refused = false;
  EXPECT_EQ(MsgUtils::ProcessECSlaveRet(env, 1, 5, 2, ZarnErr_RpcSendFailed, &refused), ZarnErr_RpcSendFailed);
  EXPECT_TRUE(refused);
  EXPECT_EQ(marked, (std::pair<uint16_t, uint16_t>{1, 5}));
  mgr_ok = true;
  EXPECT_EQ(MsgUtils::ProcessECSlaveRet(env, 1, 5, 2, ZarnErr_RpcSendFailed, &refused), ZarnErr_OK);
  EXPECT_FALSE(refused);
  errs = 0;
  refused = true;
  EXPECT_EQ(MsgUtils::ProcessECSlaveRet(env, 1, 5, 2, ZarnErr_RpcSendFailed, &refused), ZarnErr_RpcSendFailed);
  EXPECT_FALSE(refused);
}

namespace {

// The request whose fold is tested: an unlink of group 1, whose members'
// answers carry their result.
class FoldHandler : public MaintFrame::Handler {
 public:
  NetMessage& Request() override { return req; }
  uint16_t TargetId() const override { return 1; }
  const std::string& ChunkId() const override { return id; }
  ZarnErr LocalWork(MaintFrame&) override { return ZarnErr_OK; }
  ZarnErr SlaveResult(const NetMessage& answer) override {
    return static_cast<ZarnErr>(static_cast<const UnlinkLocalFileRespMsg&>(answer).value);
  }
  void SendResponse(NetMessage::RespCtx& ctx, ZarnErr r) override {
    ctx.SendResponse(UnlinkLocalFileRespMsg(static_cast<int32_t>(r)));
  }
  UnlinkLocalFileMsg req;
  std::string id = "0F01";
};

}  // namespace

// The EC fold over members' outcomes made by hand: whatever its members do,
// the fold answers the requester at most once, and only its last step does.
TEST(MaintFrameEcFold, AnswersTheRequesterAtMostOnce) {
  struct Member {
    uint16_t osd;
    ZarnErr err;  // the send's outcome
    uint16_t errs_before;  // its connection errors in a row so far
    ZarnErr result = ZarnErr_OK;  // its answer's result when err is 0
  };
  const std::string refused = "Unable to notify mgr of slave's needs_resync state.";
  const std::string failed = "Failed to rpc group=1 err=RpcSendFailed";
  struct Row {
    const char* name;
    std::vector<Member> members;
    bool mgr_ok;
    ZarnErr out;
    const char* text;  // the fold's one answer, or null for none
  } rows[] = {
      {"two members past the limit, both records refused",
       {{2, ZarnErr_RpcSendFailed, 9}, {3, ZarnErr_RpcSendFailed, 9}},
       false,
       ZarnErr_RpcSendFailed,
       refused.c_str()},
      {"a refused record, then a member's own error",
       {{2, ZarnErr_RpcSendFailed, 9}, {3, ZarnErr_OK, 0, ZarnErr_DontExist}},
       false,
       ZarnErr_RpcSendFailed,
       refused.c_str()},
      {"one member below the limit, one past it refused",
       {{2, ZarnErr_RpcSendFailed, 0}, {3, ZarnErr_RpcSendFailed, 9}},
       false,
       ZarnErr_RpcSendFailed,
       refused.c_str()},
      {"two members below the limit",
       {{2, ZarnErr_RpcSendFailed, 0}, {3, ZarnErr_RpcSendFailed, 0}},
       false,
       ZarnErr_RpcSendFailed,
       failed.c_str()},
      {"two members past the limit, both records taken",
       {{2, ZarnErr_RpcSendFailed, 9}, {3, ZarnErr_RpcSendFailed, 9}},
       true,
       ZarnErr_OK,
       nullptr},
      {"a member's own error is the handler's to answer",
       {{2, ZarnErr_OK, 0, ZarnErr_DontExist}, {3, ZarnErr_OK, 0}},
       false,
       ZarnErr_DontExist,
       nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<uint16_t, uint16_t> errs;
    for (const Member& m : r.members) errs[m.osd] = m.errs_before;
    ChunkHandlerEnv env;
    env.osd.ec_conn_err = [&](uint16_t, uint16_t member, bool failed) {
      return errs[member] = failed ? static_cast<uint16_t>(errs[member] + 1) : 0;
    };
    env.osd.set_ec_needs_resync = [&](uint16_t, uint16_t) { return r.mgr_ok; };
    env.cidr_count = [] { return 2u; };
    Answers a;
    FoldHandler h;
    MaintSpec spec;
    MaintFrame f(a.ctx, &env, spec, h);
    f.set_local_osd(1);
    ZarnErr out = ZarnErr_OK;
    for (const Member& m : r.members) {
      ECResp e;
      e.osd = std::make_unique<ReqRespOsd>();
      e.osd->id = m.osd;
      e.osd->state.reach = OsdReachState_Up;
      e.osd->state.consistency = OsdConsistencyState_Clean;
      e.args = std::make_unique<ReqRespArgs>();
      e.err = m.err;
      e.args->sock_state = m.err == ZarnErr_OK ? 1 : 2;
      if (m.err == ZarnErr_OK) e.args->resp_msg = new UnlinkLocalFileRespMsg(static_cast<int32_t>(m.result));
      f.FoldEcMember(e, &out);
      // The members' steps answer nothing.
      EXPECT_EQ(a.Next().first, -1);
    }
    EXPECT_EQ(f.EndEcFold(out), r.out);
    if (r.text != nullptr) {
      auto answer = a.Next();
      EXPECT_EQ(answer.first, 1);
      EXPECT_EQ(answer.second, r.text);
      EXPECT_TRUE(f.answered());
    } else {
      EXPECT_FALSE(f.answered());
    }
    EXPECT_EQ(a.Next().first, -1);
  }
}

// A request's session: a stored one is found whoever asks, without asking
// who sent the request; a new one is charged to the sender the hook names,
// and refused once that sender has its share; a sender the hook leaves
// invalid (a storage server) has no share.
TEST(RefRequestSession, NewSessionsAreChargedToTheHooksSender) {
  IpAddr client;
  client.type = IpAddrType_V4;
  client.addr[0] = 10;
  client.addr[3] = 7;
  SessionEnv senv;
  SessionStore store(senv, 16, 2);
  ChunkHandlerEnv env;
  env.sessions = &store;
  IpAddr next = client;
  int asked = 0;
  env.session_sender = [&](const NetMessage::RespCtx&) {
    asked++;
    return next;
  };
  NetMessage::RespCtx ctx;
  // Every session stays referenced, so none is reclaimable.
  std::vector<Session*> held;
  struct Step {
    uint32_t id;
    bool from_oss;
    bool made;  // a new session was made
    bool refused;
    int asked;  // the hook's calls so far
  } steps[] = {
      {1, false, true, false, 1}, {1, false, false, false, 1}, {2, false, true, false, 2},
      {3, false, false, true, 3}, {4, true, true, false, 4},   {5, true, true, false, 5},
      {2, true, false, false, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    next = s.from_oss ? IpAddr{} : client;
    bool created = false;
    Session* got = RefRequestSession(env, ctx, s.id, &created);
    EXPECT_EQ(got == nullptr, s.refused);
    EXPECT_EQ(created, s.made);
    EXPECT_EQ(asked, s.asked);
    if (got != nullptr) held.push_back(got);
  }
  for (Session* h : held) store.UnrefSession(h);
  EXPECT_EQ(store.SenderSessions(client), 2u);
  EXPECT_EQ(store.GetSize(), 4u);
  env.sessions = nullptr;
  EXPECT_EQ(RefRequestSession(env, ctx, 1), nullptr);
}

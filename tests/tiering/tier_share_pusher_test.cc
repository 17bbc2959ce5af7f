// The master's push of a fetched tier block's shares, against two members
// scripted in the test's process (each its own node on its own loopback
// port): the rounds of pieces with their flags and bytes, the answers and
// the marks they lead to, the ten-failure rule for an unreachable member,
// and the sockets given back or dropped (a dropped one shows as a new
// connection at the member's next push).
#include "tiering/tier_share_pusher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ec/ec_io_helper.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/peers/peer_listener.h"
#include "support/process/child_process.h"
#include "tiering/tiering_env.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;

// What a member does with one piece.
enum class Answer { kCode, kWrongMessage, kCut, kSilent };
struct Reply {
  Answer how = Answer::kCode;
  int32_t code = 0;
};

struct Piece {
  uint16_t flags = 0;
  uint16_t osd = 0;
  int64_t offset = 0;
  uint32_t len = 0;
  std::string data;
  int64_t pos = -1, osd_size = -1;
  uint64_t project_id = 0;
  uint32_t cache_block_size = 0;
  int64_t s3chunk_size = 0;
  bool need_upload = false;
  uint32_t conn = 0;
};

// One member: answers each piece as its script says (0 when the script is
// empty) and records the pieces; `seen` counts pieces of every member, so
// that a member can tell whether the others got theirs of a round before
// it answers.
class Member {
 public:
  Member(std::mutex& mu, std::condition_variable& cv, std::map<uint16_t, int>& seen)
      : mu_(mu),
        cv_(cv),
        seen_(seen),
        listener_("127.0.0.1", 0, [this](int fd, uint32_t conn) { Serve(fd, conn); }) {}

  uint16_t port() const { return listener_.port(); }
  size_t connections() const { return listener_.accepted(); }
  void Script(std::vector<Reply> r) {
    std::lock_guard<std::mutex> g(mu_);
    script_.assign(r.begin(), r.end());
  }
  std::vector<Piece> Pieces() {
    std::lock_guard<std::mutex> g(mu_);
    return pieces_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    pieces_.clear();
  }
  // Set by the test: before answering its piece number n (from 1), this
  // member waits until every other member has had its piece of that round
  // (other osd -> the pieces it gets in all).
  std::map<uint16_t, int> others;
  std::atomic<bool> rounds_kept{true};

 private:
  void Serve(int fd, uint32_t conn) {
    for (;;) {
      NetMessageHeader h;
      std::string payload;
      if (!PeerListener::ReadMessage(fd, &h, &payload, 4u << 20)) return;
      if (h.opcode != ResyncLocalFileMsg::kOpcode) continue;
      ResyncLocalFileMsg m;
      m.header = h;
      if (!m.DecodePayload(payload.data(), payload.size())) return;
      Reply r;
      size_t mine = 0;
      {
        std::unique_lock<std::mutex> g(mu_);
        Piece p{h.featureFlags,
                m.osd_id,
                m.offset,
                m.len,
                std::string(m.data, m.len),
                m.pos,
                m.osd_size,
                m.project_id,
                m.cache_block_size,
                m.s3chunk_size,
                m.need_upload,
                conn};
        pieces_.push_back(p);
        mine = pieces_.size();
        ++seen_[m.osd_id];
        cv_.notify_all();
        if (!script_.empty()) {
          r = script_.front();
          script_.pop_front();
        }
        const bool all = cv_.wait_for(g, 5s, [&] {
          for (const auto& [o, total] : others)
            if (seen_[o] < std::min(static_cast<int>(mine), total)) return false;
          return true;
        });
        if (!all) rounds_kept = false;
      }
      switch (r.how) {
        case Answer::kCode:
          if (!PeerListener::SendMessage(fd, ResyncLocalFileRespMsg(r.code))) return;
          break;
        case Answer::kWrongMessage:
          if (!PeerListener::SendMessage(fd, OssResyncStartedRespMsg(0))) return;
          break;
        case Answer::kCut: return;
        case Answer::kSilent: break;
      }
    }
  }

  std::mutex& mu_;
  std::condition_variable& cv_;
  std::map<uint16_t, int>& seen_;
  std::deque<Reply> script_;
  std::vector<Piece> pieces_;
  PeerListener listener_;
};

class TierSharePush : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    saved_nics_ = env.local_nics;
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    env.settings.nr_conn_socks_pernode = 16;
    env.settings.conn_auth_value = 0;
    ASSERT_NE(m2_.port(), 0);
    ASSERT_NE(m3_.port(), 0);
    nodes_[2] = MakeNode("m2", 52, m2_.port());
    nodes_[3] = MakeNode("m3", 53, m3_.port());
    push_.node_of_osd = [this](uint16_t osd, ZarnErr* err) -> std::shared_ptr<Node> {
      auto it = nodes_.find(osd);
      if (it == nodes_.end()) {
        *err = ZarnErr_UnknownOsd;
        return nullptr;
      }
      return it->second;
    };
    push_.conn_err = [this](uint16_t master, uint16_t member, bool failed) {
      EXPECT_EQ(master, 1);
      uint16_t& n = conn_errs_[member];
      n = failed ? n + 1 : 0;
      return n;
    };
    push_.set_needs_resync = [this](uint16_t master, uint16_t member) {
      EXPECT_EQ(master, 1);
      marked_.push_back(member);
      return mark_ok_;
    };
    push_.answer_wait_ms = 1500;
  }
  void TearDown() override {
    nodes_.clear();
    NodeConnPoolEnv::Get().local_nics = saved_nics_;
  }
  static std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, uint16_t port) {
    auto n = std::make_shared<Node>(name, id, 0, port, std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
    n->type = NODETYPE_Oss;
    return n;
  }
  // A block of 2.5 MiB per share in pieces of 1 MiB: three rounds for
  // member 2, two for member 3 (whose share is shorter).
  tiering::SharePushJob Job() {
    tiering::SharePushJob job;
    job.local_osd = 1;
    job.eid = "E1";
    job.chunk_path = "5/b/e/P7/E1";
    job.share_off = 4 * kMiB;
    job.per = 5 * kMiB / 2;
    job.piece = kMiB;
    job.k = 2;
    job.clean = true;
    job.block_size = 5 * kMiB;
    job.s3chunk_size = 20 * kMiB;
    job.ec_eof = 20 * kMiB;
    job.ec_block_size = 256 * 1024;
    job.st.st_mode = 0100640;
    job.st.st_uid = 7;
    job.st.st_mtim.tv_sec = 1700000000;
    job.members.push_back({1, 2, share2_.data(), static_cast<int64_t>(share2_.size()), true});
    job.members.push_back({2, 3, share3_.data(), static_cast<int64_t>(share3_.size()), true});
    job.usable = 3;
    return job;
  }
  static std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4093);
    return s;
  }

  std::shared_ptr<std::list<NicAddress>> saved_nics_;
  std::string share2_ = Bytes(5 * kMiB / 2, 'a');
  std::string share3_ = Bytes(3 * kMiB / 2 + 100, 'q');
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, int> seen_;
  Member m2_{mu_, cv_, seen_};
  Member m3_{mu_, cv_, seen_};
  std::map<uint16_t, std::shared_ptr<Node>> nodes_;
  std::map<uint16_t, uint16_t> conn_errs_;
  std::vector<uint16_t> marked_;
  bool mark_ok_ = true;
  TierSharePushEnv push_;
};

TEST_F(TierSharePush, RoundsCarryEachMemberItsShareWithTheFlags) {
  m2_.others = {{3, 2}};
  m3_.others = {{2, 3}};
  tiering::SharePushJob job = Job();
  job.project_id = 42;
  ASSERT_EQ(PushTierShares(push_, job), ZarnErr_OK);
  EXPECT_TRUE(m2_.rounds_kept && m3_.rounds_kept) << "a member answered before the other had its piece";
  m2_.others.clear();
  m3_.others.clear();

  struct Want {
    Member* m;
    uint16_t osd;
    const std::string* share;
    uint32_t index;
  } wants[] = {{&m2_, 2, &share2_, 1}, {&m3_, 3, &share3_, 2}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.osd);
    const std::vector<Piece> pieces = w.m->Pieces();
    const size_t rounds = (w.share->size() + kMiB - 1) / kMiB;
    ASSERT_EQ(pieces.size(), rounds);
    std::string got;
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      const Piece& p = pieces[i];
      const uint16_t always = ResyncLocalFileMsg::kFromIo | ResyncLocalFileMsg::kHasCacheBlockSize |
                              ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasS3Meta |
                              ResyncLocalFileMsg::kSeekClean | ResyncLocalFileMsg::kHasProjectId;
      uint16_t want = always;
      if (i == 0) want |= ResyncLocalFileMsg::kHasEcInfo;
      if (i + 1 == pieces.size()) want |= ResyncLocalFileMsg::kHasAttrs;
      EXPECT_EQ(p.flags, want);
      EXPECT_EQ(p.osd, w.osd);
      EXPECT_EQ(p.offset, job.share_off + static_cast<int64_t>(i) * kMiB);
      EXPECT_EQ(p.project_id, 42u);
      EXPECT_EQ(p.cache_block_size, 5u * kMiB);
      EXPECT_EQ(p.s3chunk_size, 20 * kMiB);
      EXPECT_EQ(p.conn, 0u) << "one connection for all rounds";
      if (i == 0) {
        EXPECT_EQ(p.pos, job.ec_eof);
        EXPECT_EQ(p.osd_size, ECIOHelper::GetECOsdSizeByEOF(job.ec_eof, job.ec_block_size, 2, w.index));
      }
      got += p.data;
    }
    EXPECT_TRUE(got == *w.share);
  }
  EXPECT_TRUE(marked_.empty());

  // A dirty block without a project id and an end of file not known: no
  // layout piece (it would cut the member's file), the dirty seek flag.
  m2_.Clear();
  m3_.Clear();
  job = Job();
  job.clean = false;
  job.ec_eof = -1;
  ASSERT_EQ(PushTierShares(push_, job), ZarnErr_OK);
  for (Member* m : {&m2_, &m3_}) {
    const std::vector<Piece> pieces = m->Pieces();
    ASSERT_FALSE(pieces.empty());
    for (const Piece& p : pieces) {
      EXPECT_EQ(p.flags & (ResyncLocalFileMsg::kHasEcInfo | ResyncLocalFileMsg::kHasProjectId |
                           ResyncLocalFileMsg::kSeekClean),
                0);
      EXPECT_NE(p.flags & ResyncLocalFileMsg::kSeekDirty, 0);
      EXPECT_EQ(p.conn, 0u) << "the sockets went back to the pools";
    }
  }
  EXPECT_EQ(m2_.connections(), 1u);
  EXPECT_EQ(m3_.connections(), 1u);
}

TEST_F(TierSharePush, AnswersMarksAndDroppedSockets) {
  struct Row {
    const char* name;
    std::vector<Reply> m2;  // member 2's answers, piece by piece
    bool mark_ok;
    ZarnErr want;
    std::vector<uint16_t> marked;
    bool m2_dropped;  // its socket invalidated: the next push connects anew
  } rows[] = {
      {"IoError marks the member and the push goes on",
       {{Answer::kCode, ZarnErr_IoError}},
       true,
       ZarnErr_OK,
       {2},
       false},
      {"ReadonlyFilesystem marks it",
       {{Answer::kCode, ZarnErr_ReadonlyFilesystem}},
       true,
       ZarnErr_OK,
       {2},
       false},
      {"DontExist marks it", {{Answer::kCode, ZarnErr_DontExist}}, true, ZarnErr_OK, {2}, false},
      {"a mark that cannot be set fails the push",
       {{Answer::kCode, ZarnErr_IoError}},
       false,
       ZarnErr_RpcSendFailed,
       {2},
       false},
      {"any other code is the push's answer, no mark",
       {{Answer::kCode, ZarnErr_InvalidArgument}},
       true,
       ZarnErr_InvalidArgument,
       {},
       false},
      {"an answer of another kind drops the socket",
       {{Answer::kWrongMessage}},
       true,
       ZarnErr_InternalError,
       {},
       true},
      {"a cut connection drops it", {{Answer::kCut}}, true, ZarnErr_RpcSendFailed, {}, true},
      {"no answer in time drops it", {{Answer::kSilent}}, true, ZarnErr_RpcSendFailed, {}, true},
      {"a failure in the second round ends the push there",
       {{Answer::kCode, 0}, {Answer::kCode, ZarnErr_InvalidArgument}},
       true,
       ZarnErr_InvalidArgument,
       {},
       false},
  };
  // Both members connected once before the rows.
  ASSERT_EQ(PushTierShares(push_, Job()), ZarnErr_OK);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m2_.Clear();
    m3_.Clear();
    marked_.clear();
    mark_ok_ = r.mark_ok;
    m2_.Script(r.m2);
    const size_t before = m2_.connections();
    EXPECT_EQ(PushTierShares(push_, Job()), r.want);
    EXPECT_EQ(marked_, r.marked);
    const size_t pieces2 = m2_.Pieces().size();
    const size_t rounds = r.want == ZarnErr_OK ? 3 : r.m2.size();
    EXPECT_EQ(pieces2, rounds) << "no piece after a failed round";
    // A good push after it: member 2 connects anew only if its socket was
    // dropped (whatever the failed row did to the socket of member 3).
    m2_.Script({});
    EXPECT_EQ(PushTierShares(push_, Job()), ZarnErr_OK);
    EXPECT_EQ(m2_.connections() - before, r.m2_dropped ? 1u : 0u);
  }
}

TEST_F(TierSharePush, AMemberUnreachableTenTimesIsLeftOut) {
  // Member 3's node listens nowhere.
  nodes_[3] = MakeNode("gone", 53, FreePort());
  conn_errs_[3] = 8;
  EXPECT_EQ(PushTierShares(push_, Job()), ZarnErr_RpcSendFailed);
  EXPECT_EQ(conn_errs_[3], 9);
  EXPECT_TRUE(m2_.Pieces().empty()) << "nothing is sent before every socket is had";

  // The tenth failure: pushed without it, as long as k members are left.
  EXPECT_EQ(PushTierShares(push_, Job()), ZarnErr_OK);
  EXPECT_EQ(conn_errs_[3], 10);
  EXPECT_EQ(m2_.Pieces().size(), 3u);
  tiering::SharePushJob job = Job();
  job.usable = 2;  // member 2 is the only other one that counts
  EXPECT_EQ(PushTierShares(push_, job), ZarnErr_RpcSendFailed);

  // Back again: the first use of a new connection clears the count.
  nodes_[3] = MakeNode("m3", 53, m3_.port());
  EXPECT_EQ(PushTierShares(push_, Job()), ZarnErr_OK);
  EXPECT_EQ(conn_errs_[3], 0);
  EXPECT_FALSE(m3_.Pieces().empty());

  // An osd without a node ends the push with the lookup's error.
  nodes_.erase(3);
  EXPECT_EQ(PushTierShares(push_, Job()), ZarnErr_UnknownOsd);
}

}  // namespace

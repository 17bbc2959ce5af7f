// The debug console's words over a scripted daemon state: every argument
// edge case of the commands, the word splitting, the check-before-change of
// "setresyncqos" and the bound of "usedquota".
#include <gtest/gtest.h>

#include <map>

#include "quota/exceeded_quota_per_osd.h"
#include "quota/exceeded_quota_store.h"
#include "stats/query/debug_msg_ex.h"
#include "support/log_capture.h"

namespace {

// What the commands see, with records of what they changed.
struct FakeDaemon {
  std::map<uint16_t, std::set<std::string>> locks = {{5, {"c1", "c2", "c3"}}};
  bool resyncer = true;
  std::map<uint16_t, std::pair<uint32_t, uint32_t>> jobs = {{6, {4, 2}}};
  std::map<std::string, std::string> settings = {
      {"enable_resync_qos", "true"}, {"resync_qos_iops", "1000"}, {"resync_qos_bw", "1000M"}};
  std::vector<std::string> changes;
  std::vector<std::pair<uint32_t, uint32_t>> quota_asks;
  ExceededQuotaPerOsd exceeded;
  DebugEnv env;

  FakeDaemon() {
    env.version = [] { return std::string("1.2.3.4.202612161000.abcdef0"); };
    env.chunk_locks = [this](uint16_t osd, std::set<std::string>* out) {
      auto it = locks.find(osd);
      if (it == locks.end()) return false;
      *out = it->second;
      return true;
    };
    env.has_mirror_resyncer = [this] { return resyncer; };
    env.resync_queues = [this](uint16_t osd) -> std::optional<std::pair<uint32_t, uint32_t>> {
      auto it = jobs.find(osd);
      if (it == jobs.end()) return std::nullopt;
      return it->second;
    };
    env.setting_ok = [](const std::string& key, const std::string& text) {
      if (key == "enable_resync_qos") return text == "true" || text == "false" || text == "1" || text == "0";
      return !text.empty() && isdigit(static_cast<unsigned char>(text[0]));
    };
    env.set_setting = [this](const std::string& key, const std::string& text) {
      settings[key] = text;
      changes.push_back(key + "=" + text);
    };
    env.set_iops_rate = [this](uint32_t v) { changes.push_back("iops_rate=" + std::to_string(v)); };
    env.set_bw_rate = [this](int64_t v) { changes.push_back("bw_rate=" + std::to_string(v)); };
    env.qos_settings = [this](bool* on, uint32_t* iops, int64_t* bw) {
      *on = settings["enable_resync_qos"] == "true";
      *iops = static_cast<uint32_t>(std::stoul(settings["resync_qos_iops"]));
      *bw = settings["resync_qos_bw"] == "1G" ? (1ll << 30) : 1000ll << 20;
    };
    env.socket_conn = [](int type, uint32_t id, bool detail, bool idle) {
      return "store" + std::to_string(type) + ":" + std::to_string(id) + (detail ? "d" : "") + (idle ? "i" : "") +
             "\n";
    };
    env.queue_stats = [] { return std::vector<DebugEnv::QueueStats>{{1, "G\n", "D\n", "B\n"}}; };
    env.session_ids = [] { return std::vector<uint32_t>{3, 4, 8}; };
    env.session_open_files = [](uint32_t id, int*) -> std::optional<size_t> {
      if (id == 8) return std::nullopt;
      return id == 3 ? 2 : 0;
    };
    env.osd_ids = [] { return std::list<uint16_t>{1, 2}; };
    env.is_local_osd = [](uint16_t osd) { return osd != 9; };
    env.project_used = [](uint16_t osd, uint64_t project, std::list<ProjectQuotaDataUsed>* out) {
      if (project == 99) return false;
      ProjectQuotaDataUsed u;
      u.project_id = static_cast<int64_t>(project);
      u.used_count = osd;
      out->push_back(u);
      return true;
    };
    env.exceeded = [this] { return &exceeded; };
    env.used_quota = [this](std::optional<uint16_t> osd, uint32_t first, uint32_t last, int32_t type,
                            std::list<QuotaData>* out) {
      quota_asks.emplace_back(first, last);
      QuotaData d;
      d.id = first;
      d.type = type;
      d.size = osd ? *osd : 10;
      d.valid = true;
      out->push_back(d);
      return true;
    };
    env.used_quota_max_ids = [] { return 1000u; };
  }
  std::string Run(const std::string& text) { return DebugMsgEx::processCommand(text, &env, nullptr); }
};

}  // namespace

TEST(DebugCommands, WordsAnswerTheirTexts) {
  FakeDaemon d;
  d.exceeded.SetQuotaEnforcement(true);
  d.exceeded.add(5, true);
  std::list<uint32_t> over = {30, 10};
  d.exceeded.get(5)->UpdExceededQuota(&over, QuotaDataType_GROUP, QuotaLimitType_SIZE);
  struct Case {
    std::string text, out;
  } cases[] = {
      {"version", "1.2.3.4.202612161000.abcdef0"},
      {"", "Unknown/invalid operation"},
      {"version\n", "Unknown/invalid operation"},
      {" version", "Unknown/invalid operation"},
      {"Version", "Unknown/invalid operation"},
      {"chunklockstoresize 0", "Invalid or missing osdID"},
      {"chunklockstoresize 65536", "Invalid or missing osdID"},
      {"chunklockstoresize", "Invalid or missing osdID"},
      {"chunklockstoresize 7", "0"},
      {"chunklockstoresize 5", "3"},
      {"chunklockstore 5", "c1\nc2\nc3\n"},
      {"chunklockstore 5 0", "c1\nc2\nc3\n"},
      {"chunklockstore 5 2", "c1\nc2\n"},
      {"chunklockstore 5 9", "c1\nc2\nc3\n"},
      {"chunklockstore 7", ""},
      {"chunklockstoresize 9", "Unknown osd ID. osd_id=9"},
      {"chunklockstore 9 2", "Unknown osd ID. osd_id=9"},
      {"resyncqueuelen 0 files", "Invalid or missing osdID"},
      {"resyncqueuelen 5 other", "0"},
      {"resyncqueuelen 6 other", "Invalid or missing queue type"},
      {"resyncqueuelen 6 files", "4"},
      {"resyncqueuelen 6 dirs", "2"},
      // A newline stays in its word.
      {"resyncqueuelen 6 dirs\n", "Invalid or missing queue type"},
      {"socketconn 0", "store4:0\nstore2:0\n"},
      {"socketconn 2 9 yes 1", "store2:9di\n"},
      {"socketconn 4 0 1 no", "store4:0d\n"},
      {"socketconn 3 1", "Invalid or missing node type"},
      {"socketconn", "store4:0\nstore2:0\n"},
      {"socketconn x", "store4:0\nstore2:0\n"},
      {"socketconn 5", "Invalid or missing node type"},
      {"msgqueuestats",
       "* [queue id 1] general queue stats: \nG\n\n* [queue id 1] direct queue stats: \nD\n\n"
       "* [queue id 1] busy worker stats: \nB\n\n"},
      {"listopenfiles", "Found 3 sessions.\n\n3: 2\n\nFinal results: 2 open files in 2 checked sessions"},
      {"dumpuseddata 7", "osd <1>\nproject id: 7, used count: 1\nosd <2>\nproject id: 7, used count: 2\n"},
      {"dumpuseddata 99", "Failed to get data for dumpuseddata 99"},
      {"quotaexceeded 5 uid", "Invalid or missing quota limit type argument."},
      {"quotaexceeded 5 size", "Invalid or missing quota data type argument."},
      {"quotaexceeded 5 size gid", "Group IDs with exceeded file size quota:\n10\n30\n"},
      {"quotaexceeded 5 gid uid inode", "User IDs with exceeded inode quota:\n"},
      {"quotaexceeded 6 uid size", "Could not access exceeded quota store, unknown osd id."},
      {"usedquota", "Invalid or missing quota data type argument."},
      {"usedquota range 1 2", "Invalid or missing quota data type argument."},
      {"usedquota uid", "Invalid or missing range argument."},
      {"usedquota uid range 5 6", "ID: 5 size: 10 inodes: 0\n"},
      {"usedquota gid forEachOsd range 5 6",
       "Quota data of 2 osds.\n1 used quota for group IDs on osd: 1\nID: 5 size: 1 inodes: 0\n"
       "1 used quota for group IDs on osd: 2\nID: 5 size: 2 inodes: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d.Run(c.text), c.out);
  }
  d.exceeded.SetQuotaEnforcement(false);
  EXPECT_EQ(d.Run("quotaexceeded 5 size gid"),
            "No quota exceeded IDs on this oss because quota enforcement is disabled.");
  EXPECT_EQ(d.Run("listopenfiles").rfind("Found 3 sessions.", 0), 0u);
  FakeDaemon none;
  none.env.session_ids = [] { return std::vector<uint32_t>{}; };
  EXPECT_EQ(none.Run("listopenfiles"),
            "Found 0 sessions.\n\n\nFinal results: 0 open files in 0 checked sessions");
}

TEST(DebugCommands, SetResyncQosChecksEveryWordBeforeAnyChange) {
  struct Case {
    std::string text, out;
    std::vector<std::string> changes;
  } cases[] = {
      {"setresyncqos", "Set Resync Qos Ok.", {}},
      {"setresyncqos  0", "Failed: Qos iops limit must be greater than 0.", {}},
      {"setresyncqos maybe 500 1G", "Failed: Invalid qos enable value.", {}},
      {"setresyncqos true 500 0", "Failed: Qos bandwidth limit must be greater than 0.", {}},
      {"setresyncqos true x 1G", "Failed: Qos iops limit must be greater than 0.", {}},
      {"setresyncqos false  200M",
       "Set Resync Qos Ok.",
       {"enable_resync_qos=false", "resync_qos_bw=200M", "bw_rate=209715200"}},
      {"setresyncqos true 500 1G",
       "Set Resync Qos Ok.",
       {"enable_resync_qos=true", "resync_qos_iops=500", "iops_rate=500", "resync_qos_bw=1G",
        "bw_rate=1073741824"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDaemon d;
    EXPECT_EQ(d.Run(c.text), c.out);
    EXPECT_EQ(d.changes, c.changes);
  }
  FakeDaemon d;
  d.Run("setresyncqos true 500 1G");
  EXPECT_EQ(d.Run("getresyncqos"), "resyncQosEnable: true\niopsLimit: 500\nbwLimit: 1G\n");
  // Without a mirror resync manager nothing changes and the word answers 0.
  FakeDaemon bare;
  bare.resyncer = false;
  EXPECT_EQ(bare.Run("setresyncqos true 500 1G"), "0");
  EXPECT_TRUE(bare.changes.empty());
  // A sender the daemon does not let change settings changes nothing.
  FakeDaemon guarded;
  guarded.env.may_change_qos = [](const NetMessage::RespCtx&) { return false; };
  NetMessage::RespCtx ctx;
  EXPECT_EQ(DebugMsgEx::processCommand("setresyncqos true 500 1G", &guarded.env, &ctx).rfind("Failed: ", 0), 0u);
  EXPECT_TRUE(guarded.changes.empty());
}

// A console that admits only nodes of the cluster refuses every word,
// before any of them is read or changes anything, to another sender and to
// a request that names none.
TEST(DebugCommands, OnlyClusterNodesMayAsk) {
  LogCapture log(LogWarn);
  FakeDaemon d;
  bool admit = false;
  d.env.may_ask = [&](const NetMessage::RespCtx&) { return admit; };
  NetMessage::RespCtx ctx;
  const std::string refused = "Failed: Only a node of the cluster may ask.";
  for (const char* text : {"version", "chunklockstore 5 2", "setresyncqos true 500 1G", "nosuchword"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DebugMsgEx::processCommand(text, &d.env, &ctx), refused);
    EXPECT_EQ(d.Run(text), refused);
  }
  EXPECT_TRUE(d.changes.empty());
  EXPECT_TRUE(log.Contains("Refused debug command from a sender that is no node of the cluster. command=version"))
      << log.Text();
  admit = true;
  EXPECT_EQ(DebugMsgEx::processCommand("version", &d.env, &ctx), "1.2.3.4.202612161000.abcdef0");
  EXPECT_EQ(d.Run("version"), refused) << "a request without a sender is never admitted";
}

TEST(DebugCommands, UsedQuotaAsksABoundedRange) {
  FakeDaemon d;
  const std::string out = d.Run("usedquota uid range 0 4294967295");
  EXPECT_EQ(out.rfind("Capped quota range. asked=0..4294967295, served=0..999\n", 0), 0u) << out;
  ASSERT_EQ(d.quota_asks.size(), 1u);
  EXPECT_EQ(d.quota_asks[0], std::make_pair(0u, 999u));
  // An empty range (first above last) is asked as it is.
  d.quota_asks.clear();
  d.Run("usedquota gid range 9 3");
  EXPECT_EQ(d.quota_asks[0], std::make_pair(9u, 3u));
}

// The configuration download against a scripted mgr: what the request
// carries, and which answers fill the map or leave it as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cluster/sync/config_download.h"
#include "cluster/sync/fake_mgr_requester.h"
#include "net/message/config_msgs.h"
#include "support/log_capture.h"

namespace {

using Map = std::map<std::string, std::string>;

}  // namespace

TEST(ConfigDownload, AnswersFillTheMapOrLeaveItAlone) {
  const Map before = {{"old", "1"}};
  const struct {
    const char* name;
    bool mgr_present;
    bool answers;
    int32_t result;
    uint16_t features;
    Map sent;
    bool ok;
    Map after;
    const char* line;
  } cases[] = {
      {"no master mgr", false, true, 0, 0x2, {}, false, before, "Failed to reference master mgr"},
      {"no answer", true, false, 0, 0x2, {}, false, before, "Failed to connect mgr"},
      {"error answer", true, true, 1, 0x2, {{"a", "b"}}, false, before, "Failed to fetch config from mgr"},
      {"map answer",
       true,
       true,
       0,
       0x2,
       {{"log_level", "4"}, {"x", ""}},
       true,
       {{"log_level", "4"}, {"x", ""}},
       ""},
      // No map bit: an empty map, which still replaces the old contents.
      {"answer without map", true, true, 0, 0x0, {{"a", "b"}}, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    FakeMgrRequester mgr;
    mgr.present = c.mgr_present;
    ConfigMsg seen;
    bool asked = false;
    mgr.On<ConfigRespMsg>([&](const NetMessage& req) -> std::unique_ptr<ConfigRespMsg> {
      const auto& q = dynamic_cast<const ConfigMsg&>(req);
      asked = true;
      seen.op = q.op;
      seen.key = q.key;
      seen.node_type = q.node_type;
      seen.node_id = q.node_id;
      seen.header.featureFlags = q.header.featureFlags;
      if (!c.answers) return nullptr;
      auto r = std::make_unique<ConfigRespMsg>(c.result);
      r->header.featureFlags = c.features;
      r->kv_map = c.sent;
      return r;
    });
    Map out = before;
    EXPECT_EQ(ConfigTk::DownloadConfigMap(&mgr, NODETYPE_Oss, 21, out), c.ok);
    EXPECT_EQ(out, c.after);
    if (*c.line != '\0') {
      EXPECT_TRUE(cap.Contains(c.line)) << cap.Text();
    }
    if (c.mgr_present) {
      ASSERT_TRUE(asked);
      EXPECT_EQ(seen.op, 0);
      EXPECT_EQ(seen.key, "");
      EXPECT_EQ(seen.node_type, 2);
      EXPECT_EQ(seen.node_id, 21u);
      EXPECT_EQ(seen.header.featureFlags, 0x1);
    }
  }
}

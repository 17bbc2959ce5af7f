// QuotaData's etcd members where etcd cannot be reached: the daemon's empty
// handle, and a client whose node is not the master.
#include <gtest/gtest.h>

#include <memory>

#include "etcd/client_app.h"
#include "etcd/etcd_client.h"
#include "net/message/catalogue/quota_info_msgs.h"
#include "support/log_capture.h"

namespace {

TEST(QuotaDataEtcd, UnreachableAnswersAndKeepsTheMap) {
  etcd::ClientApp not_master;
  auto client =
      std::make_shared<etcd::Client>(std::vector<std::string>{"127.0.0.1:1"}, 1, 3, &not_master, "master", "me");
  struct Case {
    std::shared_ptr<etcd::ETCDClient> handle;
    int answer;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, 1, "No etcd client to keep the quota data in etcd"},
      {std::make_shared<etcd::ETCDClient>(client), 35, "Failed to store quota data into etcd. sys_err="},
  };
  for (const Case& c : cases) {
    std::map<uint16_t, std::map<uint32_t, QuotaData>> map{{1, {{5, QuotaData{}}}}};
    LogCapture log;
    EXPECT_EQ(QuotaData::SaveQuotaDataMapForOsdToETCD(map, c.handle, true), c.answer);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(QuotaData::LoadQuotaDataMapForOsdFromETCD(map, c.handle, false), c.answer);
    EXPECT_EQ(map.at(1).size(), 1u);
  }
}

}  // namespace

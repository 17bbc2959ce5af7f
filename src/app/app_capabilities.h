// The App's side of what the layers below ask of it through the process
// registry's capability slots: the names of its configured networks, its
// io-block side and its work-time table, each answered by the App. The
// dynamic configuration job is handed the same object as its host. Lent by
// the App for its whole life; any thread may call it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "cluster/sync/dynamic_config_host.h"
#include "common/cidr_names.h"
#include "net/message/work_time_provider.h"
#include "nodes/io_block_host.h"

class App;

class AppCapabilities final : public CidrNames,
                              public IoBlockHost,
                              public WorkTimeProvider,
                              public DynamicConfigHost {
 public:
  explicit AppCapabilities(App& app) : app_(app) {}

  std::string IdToCidr(int id) override;
  int CidrToId(const std::string& cidr) override;
  uint32_t GetNodeType() override;
  SwitchOssMasterJob* switch_master_job() override;
  void BlockOsdNotify(uint16_t osd) override;
  void GetWorkInfo(uint32_t threshold_ms, std::vector<std::string>& columns,
                   std::list<std::vector<std::string>>& rows) override;
  TimerQueue* GetConfigQueue() override;
  void DownloadAndApplyDynamicConfig() override;

 private:
  App& app_;
};

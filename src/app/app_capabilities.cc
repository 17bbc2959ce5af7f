#include "app/app_capabilities.h"

#include "app/app.h"

std::string AppCapabilities::IdToCidr(int id) { return app_.IdToCidr(id); }
int AppCapabilities::CidrToId(const std::string& cidr) { return app_.CidrToId(cidr); }
uint32_t AppCapabilities::GetNodeType() { return app_.GetNodeType(); }
SwitchOssMasterJob* AppCapabilities::switch_master_job() { return app_.switch_master_job(); }
void AppCapabilities::BlockOsdNotify(uint16_t osd) { app_.BlockOsdNotify(osd); }
void AppCapabilities::GetWorkInfo(uint32_t threshold_ms, std::vector<std::string>& columns,
                                  std::list<std::vector<std::string>>& rows) {
  app_.GetWorkInfo(threshold_ms, columns, rows);
}
TimerQueue* AppCapabilities::GetConfigQueue() { return app_.GetConfigQueue(); }
void AppCapabilities::DownloadAndApplyDynamicConfig() { app_.DownloadAndApplyDynamicConfig(); }

// The mgr's usage queries (2097, 2125) in the running daemon: their
// environment over the App's osd store, maps, gates and request calls.
// Installed by the sync objects at start-up and cleared with them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/zarn_err.h"

class App;
class GetProjectQuotaDataMsg;
class GetProjectQuotaDataRespMsg;
class MirrorMapper;
class NodeStoreServers;
class OsdMapper;
struct QuotaQueryEnv;

void InstallQuotaQueries(App& app, QuotaQueryEnv* env);
void UninstallQuotaQueries();

// Where a mirror master's fetch of its slave's project figures goes.
struct MirrorSlaveRoute {
  MirrorMapper* mirror = nullptr;
  OsdMapper* osds = nullptr;
  NodeStoreServers* nodes = nullptr;
  int timeout_ms = 0;  // 0: the request library's default wait
};
// Sends `req` to the slave osd of mirror group `group` and expects 2126;
// 0 with the decoded answer in *resp, else why there is none.
ZarnErr AskMirrorSlave(const MirrorSlaveRoute& route, uint16_t group, GetProjectQuotaDataMsg& req,
                       std::unique_ptr<GetProjectQuotaDataRespMsg>* resp);

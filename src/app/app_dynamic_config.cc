// The configuration the mgr holds for this node: its download during the
// registration, and the cycle that downloads, applies and acts on it while
// the daemon runs (on the config timer queue, periodically and after a
// refresh notice).
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/app.h"
#include "app/app_chunk_handlers.h"
#include "app/app_context.h"
#include "app/config_tk.h"
#include "cluster/sync/config_download.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "net/server/server_settings.h"
#include "net/server/tcp_server_v2.h"
#include "net/server/transport_settings.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"

bool App::DownloadAndUpdateConfig() {
  std::map<std::string, std::string> kv;
  if (!ConfigTk::DownloadConfigMap(mgr_requester_, NODETYPE_Oss, node_id_, kv)) return false;
  config_->ApplyDownloaded(kv);
  return true;
}

void App::DownloadAndApplyDynamicConfig() {
  ZLOG_CTX(LogTopic::General, "Start to sync config");
  if (!DownloadAndUpdateConfig()) return;
  // The layers that copy settings read the copies at every use.
  applyTransportSettings();
  ApplyDataPathSettings(*config_, data_.get());
  if (mirror_resyncer_) mirror_resyncer_->ApplyQosRates();
  if (ec_resyncer_) ec_resyncer_->ApplyQosRates();
  const bool polling = config_->enable_polling_mode.Val();
  if (server_settings_) server_settings_->enable_polling_mode.store(polling);
  {
    // The listener list changes only under this lock held exclusively.
    std::shared_lock lk(pools_.lock());
    for (const auto& l : stream_listeners_)
      if (l) l->set_polling(polling);
  }
  std::list<Thread*> stopped;
  DynamicAddOrStopThreads(stopped);
  // Joined outside the modules lock: a finishing worker may still need it.
  ConfigTk::JoinThreadList(stopped);
  config_->DynamicSync();
  ZLOG_CTX(LogTopic::General, "Sync config finished");
}

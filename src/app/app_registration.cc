// The App's start-up reservations at the master mgr (node id, osd ids, the
// osds opened under the granted ids), the daemon's own node, and the
// temporary registration UDP server with which the node registers and looks
// for the master mgr again while it runs. Main thread only.
#include <unistd.h>

#include <chrono>

#include "app/app.h"
#include "app/app_context.h"
#include "app/app_mgr_link.h"
#include "app/version.h"
#include "cluster/sync/heartbeat_msg.h"
#include "cluster/sync/mgr_gate.h"
#include "common/config/config.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "common/time.h"
#include "net/message/net_message_factory.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/local_node_conn_pool.h"
#include "net/server/node_conn_pool.h"
#include "net/server/registration_udp_server.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "nodes/store_attachments.h"
#include "storage/osd/osd_store.h"

namespace {

// The retry state of one reservation loop; the warning is logged once per
// process for each loop.
struct RetryState {
  int64_t first_ms = 0;
  int64_t last_fail_ms = 0;
  int delay_ms = 0;
};

// Waits out the current delay on the main thread; false on a stop request.
bool RetryWait(App& app, const RetryState& st) {
  if (app.IsTerminating()) return false;
  if (st.delay_ms > 0) {
    int64_t since = MonoNowMs() - st.last_fail_ms;
    if (since < st.delay_ms && app.WaitMain(static_cast<int>(st.delay_ms - since))) return false;
  }
  return !app.IsTerminating();
}

// Asks the master mgr with `ask` until it answers, the delays growing by the
// retry table; `warn_text` is logged once per process (`*warned`). The mgr
// that answered, or null when none is known or the start was stopped.
template <class Ask>
std::shared_ptr<Node> AskUntilAnswered(App& app, bool* warned, const char* warn_text, Ask ask) {
  RetryState st;
  st.first_ms = MonoNowMs();
  for (;;) {
    if (!RetryWait(app, st)) return nullptr;
    std::shared_ptr<Node> mgr = app.RefMasterMgr(0);
    MgrCall call = mgr ? ask() : MgrCall::NoMgr;
    if (call == MgrCall::NoMgr) {
      ZLOG_ERR(LogTopic::General, "Failed to reference master mgr");
      return nullptr;
    }
    if (call == MgrCall::Ok) return mgr;
    if (!*warned) {
      *warned = true;
      ZLOG_WARN(LogTopic::General, "{}", warn_text);
    }
    st.last_fail_ms = MonoNowMs();
    st.delay_ms = NodesTk::GetRetryDelayMS(static_cast<int>(st.last_fail_ms - st.first_ms));
  }
}

}  // namespace

bool App::preregisterNode(std::string& node_name, uint32_t& node_id) {
  static bool warned = false;
  if (node_id != 0) return true;
  auto* link = static_cast<AppMgrLink*>(mgr_link_.get());
  uint32_t granted = 0;
  std::shared_ptr<Node> mgr = AskUntilAnswered(
      *this, &warned, "Failed to register osd. Maybe mgr node is down. Will keep on trying", [&] {
        return link->ReserveNode(node_name, 0, static_cast<uint16_t>(config_->conn_oss_port_udp.Val()),
                                 static_cast<uint16_t>(config_->conn_oss_port.Val()), local_nic_list(),
                                 sync_nic_list(), &granted);
      });
  if (!mgr) return false;
  node_id = granted;
  if (node_id == 0)
    ZLOG_ERR(LogTopic::General, "Mgr rejected node reservation request. mgr_node={}", mgr->ToStr());
  else
    ZLOG_INFO(LogTopic::General, "Register node successfully");
  return node_id != 0;
}

bool App::preregisterOsd(const std::string& osd_dir, const std::string& string_id, uint16_t osd_id,
                         uint16_t* new_id) {
  static bool warned = false;
  *new_id = 0;
  uint64_t capacity = 0;
  if (!StorageTk::OssCapacity(osd_dir, &capacity)) return false;
  auto* link = static_cast<AppMgrLink*>(mgr_link_.get());
  uint16_t granted = 0;
  std::shared_ptr<Node> mgr =
      AskUntilAnswered(*this, &warned, "Failed to register osd. Maybe mgr node id down. Will keep on trying",
                       [&] { return link->ReserveOsd(string_id, osd_id, capacity, &granted); });
  if (!mgr) return false;
  *new_id = granted;
  if (granted == 0)
    ZLOG_ERR(LogTopic::General, "Mgr rejected the osd reservation request. mgr_node={}", mgr->ToStr());
  else
    ZLOG_INFO(LogTopic::General, "Register Osd successfully");
  return granted != 0;
}

bool App::preregisterOsds(uint32_t node_id) {
  for (const std::string& dir : osd_store_->OsdDirs()) {
    std::string string_id;
    StorageTk::ReadOrCreateOsdNameFile(dir, node_id, &string_id);
    uint16_t osd_id = 0;
    StorageTk::ReadOsdIDFile(dir, "osdid", &osd_id);
    if (osd_id != 0 && string_id.empty()) {
      ZLOG_ERR(LogTopic::General, "Osd sanity problem. Found osd, but no corresponding. string_id={}", dir);
      return false;
    }
    uint16_t new_id = 0;
    if (!preregisterOsd(dir, string_id, osd_id, &new_id)) return false;
    if (osd_id == 0) {
      ZLOG_INFO(LogTopic::General, "Retrieved new osd id. {} -> {}", string_id, new_id);
      try {
        StorageTk::CreateNodeIDFile(dir, "osdid", new_id);
      } catch (const InvalidConfigException&) {
        throw InvalidConfigException("Unable to create file for storage osd ID " + std::to_string(new_id));
      }
    }
    // The osd serves under the id the mgr answered, whatever the file holds.
    std::string old_path;
    bool replaced = false;
    if (!osd_store_->addOsdDir(new_id, dir, &old_path, &replaced)) return false;
  }
  return true;
}

void App::initLocalNode(const std::string& node_name, uint32_t node_id) {
  auto node =
      std::make_shared<LocalNode>(node_name, node_id, static_cast<uint16_t>(config_->conn_oss_port_udp.Val()),
                                  static_cast<uint16_t>(config_->conn_oss_port.Val()));
  // Requests the daemon addresses to itself travel over in-process
  // connections served by the pools' own workers, which build them with
  // the daemon's factory.
  context_->Lend(static_cast<AbstractNetMessageFactory*>(net_msg_factory_.get()));
  std::list<NicAddress> local = local_nic_list();
  node->conn_pool = std::make_unique<LocalNodeConnPool>(*node, local);
  std::shared_ptr<std::list<NicAddress>> sync = sync_nic_list_ptr();
  node->sync_pool = std::make_unique<LocalNodeConnPool>(*node, sync && !sync->empty() ? *sync : local);
  node->type = NODETYPE_Oss;
  {
    std::lock_guard<std::mutex> lk(node->mutex);
    node->version_code = HeartbeatMsg::kVersionNumber;
    node->version_text = VersionText();
  }
  BitStore features;
  features.SetSize(32);
  for (uint32_t bit : LocalFeatures()) features.SetBit(bit, true);
  node->SetFeatureFlags(&features);
  local_node_ = node;
  // Every outgoing connection, ordinary or special, announces this node.
  context_->Lend(static_cast<const ConnPoolOwner*>(node.get()));
  NodeStoreServers* oss = getAbstractNodeMapFromType(NODETYPE_Oss);
  oss->SetLocalNode(node);
  // Pool type 1 ("Low"); this daemon attaches no such pools to its oss store.
  if (CapacityPoolsView* pools = oss->capacity_pools())
    (void)pools->AddIfNotExists(static_cast<uint16_t>(node_id), 1);
  if (sync_ctx_) sync_ctx_->view.local_node_id = node_id;
}

void App::FillLocalHeartbeat(HeartbeatMsg* hb) {
  hb->node_name = node_name_;
  hb->node_id = node_id_;
  hb->version_text = VersionText();
  hb->port_udp = static_cast<uint16_t>(config_->conn_oss_port_udp.Val());
  hb->port_tcp = static_cast<uint16_t>(config_->conn_oss_port.Val());
  hb->own_features.SetSize(32);
  for (uint32_t bit : LocalFeatures()) hb->own_features.SetBit(bit, true);
  hb->features = &hb->own_features;
  hb->nics = local_nic_list();
  // Without a sync list of its own the node offers its NICs in reverse order.
  std::list<NicAddress> sync = sync_nic_list();
  hb->sync_nics = sync.empty() ? std::list<NicAddress>(hb->nics.rbegin(), hb->nics.rend()) : sync;
}

std::unique_ptr<RegistrationUDPServer> App::makeRegistrationServer(uint16_t port) {
  if (!udp_host_) udp_host_ = MakeUdpHost();
  UdpServerSettings settings;
  settings.tcp_buf_size = config_->tcp_buf_size.Val();
  return std::make_unique<RegistrationUDPServer>(udp_host_.get(), settings, net_filter_.get(), local_nic_list(),
                                                 ack_store(), port, 0);
}

void App::startRegistrationServer() {
  reg_server_ = makeRegistrationServer(static_cast<uint16_t>(config_->conn_oss_port_udp.Val()));
  reg_server_->Start();
}

void App::stopRegistrationServer() {
  if (!reg_server_) return;
  reg_server_->TerminateSelf();
  reg_server_->Join();
  reg_server_.reset();
}

// The App's part of the start-up reservations at the master mgr (its link
// and its main-thread wait; the retry loop is the cluster sync's), and the
// temporary registration UDP server with which the node registers and looks
// for the master mgr again while it runs. Main thread only.
#include "app/app.h"
#include "app/app_context.h"
#include "app/app_mgr_link.h"
#include "cluster/sync/mgr_reservations.h"
#include "common/config/config.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/registration_udp_server.h"

namespace {

// The reservations wait on the main thread, which acts on signals meanwhile.
MgrRetry MgrRetryOf(App& app) {
  App* a = &app;
  MgrRetry r;
  r.master_mgr = [a] { return a->RefMasterMgr(0); };
  r.terminating = [a] { return a->IsTerminating(); };
  r.wait = [a](int ms) { return a->WaitMain(ms); };
  return r;
}

}  // namespace

bool App::preregisterNode(std::string& node_name, uint32_t& node_id) {
  if (node_id != 0) return true;
  auto* link = static_cast<AppMgrLink*>(mgr_link_.get());
  auto reserve = [&](uint32_t* granted) {
    return link->ReserveNode(node_name, 0, static_cast<uint16_t>(config_->conn_oss_port_udp.Val()),
                             static_cast<uint16_t>(config_->conn_oss_port.Val()), local_nic_list(),
                             sync_nic_list(), granted);
  };
  return ReserveNodeAtMgr(MgrRetryOf(*this), reserve, &node_id);
}

bool App::preregisterOsd(const std::string& osd_dir, const std::string& string_id, uint16_t osd_id,
                         uint16_t* new_id) {
  auto* link = static_cast<AppMgrLink*>(mgr_link_.get());
  auto reserve = [&](uint64_t capacity, uint16_t* granted) {
    return link->ReserveOsd(string_id, osd_id, capacity, granted);
  };
  return ReserveOsdAtMgr(MgrRetryOf(*this), osd_dir, reserve, new_id);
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

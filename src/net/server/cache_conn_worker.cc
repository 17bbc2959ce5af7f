#include "net/server/cache_conn_worker.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "common/exceptions.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/sock/named_socket.h"
#include "net/sock/socket_exception.h"

namespace {
constexpr LogTopic kTopic = LogTopic::General;
}

CacheConnWorker::CacheConnWorker(const std::string& index, const std::string& pool_name,
                                 const std::list<NicAddress>& nics)
    : UnixConnWorker("CacheConnWorker" + index,
                     ProcessRegistry::Get().msg_factory.load(std::memory_order_acquire)) {
  try {
    worker_endpoint_ = new NamedSocket(pool_name, nics);
  } catch (const SocketException& e) {
    const char* text = e.what();
    throw ModuleInitException(text != nullptr && *text != '\0' ? text : "<unexpected nullptr>");
  }
  worker_endpoint_->peer_name = "localhost:" + pool_name;
  worker_endpoint_->nic_type = NICADDRTYPE_NAMED;
  IpAddr all;
  all.type = IpAddrType_V4;
  all.scope_id = -1;
  std::memset(all.addr, 0xff, 4);
  worker_endpoint_->peer_addr = all;
  SetSocketOptions(worker_endpoint_);
}

CacheConnWorker::~CacheConnWorker() {
  delete worker_endpoint_;
  std::free(recv_buf_);
  std::free(send_buf_);
}

void CacheConnWorker::SetSocketOptions(StandardSocket* sock) { EnableKeepAlive(sock); }

void CacheConnWorker::InitBuffers() {
  recv_buf_ = AllocBuffer();
  send_buf_ = AllocBuffer();
}

Socket* CacheConnWorker::client_endpoint() { return worker_endpoint_; }

void CacheConnWorker::InvalidateConnection() { ShutEndpoint(worker_endpoint_); }

void CacheConnWorker::Run() {
  RegSignalHandler();
  ServeWithBuffers(recv_buf_, send_buf_);
  ZLOG_DBG(kTopic, "Module stopped");
}

void CacheConnWorker::RunLoop() { Loop(worker_endpoint_, recv_buf_, send_buf_); }

bool CacheConnWorker::HandleNewData(char* recv_buf, uint32_t recv_len, char* send_buf, uint32_t send_len) {
  return HandleOne(worker_endpoint_, Lines{false, true}, recv_buf, recv_len, send_buf, send_len);
}

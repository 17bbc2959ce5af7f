#include "net/server/local_conn_worker.h"

#include <sys/socket.h>

#include <cstdlib>

#include "common/exceptions.h"
#include "common/process_registry.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"

LocalConnWorker::LocalConnWorker(const std::string& index, const std::list<NicAddress>& nics)
    : UnixConnWorker("localconnw" + index, ProcessRegistry::Get().msg_factory.load(std::memory_order_acquire)) {
  try {
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, nics, &worker_endpoint_, &client_endpoint_);
  } catch (const SocketException& e) {
    const char* text = e.what();
    throw ModuleInitException(text != nullptr && *text != '\0' ? text : "<unexpected nullptr>");
  }
  SetSocketOptions(worker_endpoint_);
  SetSocketOptions(client_endpoint_);
}

LocalConnWorker::~LocalConnWorker() {
  delete worker_endpoint_;
  delete client_endpoint_;
  std::free(recv_buf_);
  std::free(send_buf_);
}

void LocalConnWorker::SetSocketOptions(StandardSocket* sock) { EnableKeepAlive(sock); }

void LocalConnWorker::InitBuffers() {
  recv_buf_ = AllocBuffer();
  send_buf_ = AllocBuffer();
}

Socket* LocalConnWorker::client_endpoint() { return client_endpoint_; }

void LocalConnWorker::InvalidateConnection() { ShutEndpoint(worker_endpoint_); }

void LocalConnWorker::Run() {
  RegSignalHandler();
  ServeWithBuffers(recv_buf_, send_buf_);
}

void LocalConnWorker::RunLoop() { Loop(worker_endpoint_, recv_buf_, send_buf_); }

bool LocalConnWorker::HandleNewData(char* recv_buf, uint32_t recv_len, char* send_buf, uint32_t send_len) {
  return HandleOne(worker_endpoint_, Lines{true, false}, recv_buf, recv_len, send_buf, send_len);
}

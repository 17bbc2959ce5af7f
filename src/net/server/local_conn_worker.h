// The worker of one connection of the local node's pools: an AF_UNIX stream
// socket pair whose client end the pool lends out (see UnixConnWorker for
// who may touch what). The worker owns both ends and both buffers.
#pragma once

#include "net/server/unix_conn_worker.h"

class LocalConnWorker : public UnixConnWorker {
 public:
  // Thread "localconnw<index>". Throws ModuleInitException when the socket
  // pair cannot be made.
  LocalConnWorker(const std::string& index, const std::list<NicAddress>& nics);
  ~LocalConnWorker() override;

  bool HandleNewData(char* recv_buf, uint32_t recv_len, char* send_buf, uint32_t send_len) override;
  void InvalidateConnection() override;
  void SetSocketOptions(StandardSocket* sock) override;
  void InitBuffers() override;
  Socket* client_endpoint() override;

 protected:
  void Run() override;
  void RunLoop() override;

  char* recv_buf_ = nullptr;
  char* send_buf_ = nullptr;

 private:
  StandardSocket* worker_endpoint_ = nullptr;
  StandardSocket* client_endpoint_ = nullptr;
};

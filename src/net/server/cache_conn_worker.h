// The worker of one connection of a named local pool: a single named socket
// (path = the pool's name) that is both the worker's end and the end the
// pool lends out. Neither the worker nor the pool binds or connects it; the
// owner of a named pool does (see UnixConnWorker for who may touch what).
#pragma once

#include "net/server/unix_conn_worker.h"

class NamedSocket;

class CacheConnWorker : public UnixConnWorker {
 public:
  // Thread "CacheConnWorker<index>". Throws ModuleInitException when the
  // socket cannot be made.
  CacheConnWorker(const std::string& index, const std::string& pool_name, const std::list<NicAddress>& nics);
  ~CacheConnWorker() override;

  bool HandleNewData(char* recv_buf, uint32_t recv_len, char* send_buf, uint32_t send_len) override;
  void InvalidateConnection() override;
  void SetSocketOptions(StandardSocket* sock) override;
  void InitBuffers() override;
  Socket* client_endpoint() override;

 protected:
  void Run() override;
  void RunLoop() override;

 private:
  char* recv_buf_ = nullptr;
  char* send_buf_ = nullptr;
  NamedSocket* worker_endpoint_ = nullptr;
};

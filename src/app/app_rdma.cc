#include "app/app_rdma.h"

#include <memory>

#include "common/logger.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/rdma_socket.h"

namespace app_rdma {

void ForkInitOnce() {
  if (!RDMASocket::RDMAForkInitOnce())
    ZLOG_WARN(LogTopic::General, "Failed to prepare the RDMA library for fork; the start goes on");
}

void InstallSocketFactory(NodeConnPoolEnv& pools) {
  // The pools outlive every connect they make; `pools` is the App's own.
  pools.rdma_socket_factory = [&pools](const NicAddress&, const std::list<NicAddress>& nics) -> PooledSocket* {
    auto sock = std::make_unique<RDMASocketImpl>(nics);
    sock->SetBuffers(pools.settings.rdma_buf_num.load(), pools.settings.rdma_buf_size.load());
    sock->SetTypeOfService(static_cast<unsigned char>(pools.settings.rdma_tos.load() & 0xff));
    return sock.release();
  };
}

}  // namespace app_rdma

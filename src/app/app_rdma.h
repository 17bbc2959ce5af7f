// The RDMA transport's part of the start-up: the verbs library's fork
// preparation and the connection pools' factory of outgoing RDMA sockets.
// Main thread, during start-up only.
#pragma once

struct NodeConnPoolEnv;

namespace app_rdma {

// Prepares the verbs library for fork, once; a failure is logged and the
// start goes on (only a later fork with registered memory would suffer).
void ForkInitOnce();
// Fills `pools.rdma_socket_factory`: an RDMA socket with the pools' buffer
// geometry and type of service, read at each connect.
void InstallSocketFactory(NodeConnPoolEnv& pools);

}  // namespace app_rdma

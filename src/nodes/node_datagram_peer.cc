#include "nodes/node_datagram_peer.h"

#include "net/server/node_conn_pool.h"

std::list<NicAddress> NodeDatagramPeer::NicList() const {
  return node_->conn_pool ? node_->conn_pool->nic_list() : std::list<NicAddress>();
}

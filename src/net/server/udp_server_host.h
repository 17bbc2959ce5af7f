// What the UDP servers need of the application: the message factory, the
// local NIC list, the client networks, and the peer-version gate and message
// adaptation of the node downloads. The application owns one for the life
// of the servers; every member may be called from any thread at once.
#pragma once

#include <sys/socket.h>

#include <list>
#include <string>

#include "common/ip_addr.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class UdpServerHost {
 public:
  explicit UdpServerHost(AbstractNetMessageFactory* factory) : factory_(factory) {}
  virtual ~UdpServerHost() = default;
  UdpServerHost(const UdpServerHost&) = delete;
  UdpServerHost& operator=(const UdpServerHost&) = delete;

  AbstractNetMessageFactory* net_msg_factory() const { return factory_; }

  // The NICs per-network sockets are made for; none by default.
  virtual std::list<NicAddress> local_nic_list() const { return {}; }
  // Client network of an address; "" when none (the default).
  virtual std::string QueryCidrByIp(const IpAddr&) const { return ""; }
  // Id of a client-network name; -1 when unknown (the default).
  virtual int CidrToId(const std::string&) const { return -1; }
  // Whether a peer of this version and type may be sent `msg`; yes by default.
  virtual bool NodeSupport(const NetMessage&, const std::string& /*version*/, NodeType) const { return true; }
  // Whether a datagram's sender is known (a mgr, a node of the cluster): only
  // known senders get answers larger than what they sent. Yes by default.
  virtual bool IsKnownSender(const sockaddr*) const { return true; }
  // Adapts `msg` to a peer of this version; unchanged by default.
  virtual void NodeMsgPreProcess(NetMessage*, const std::string& /*version*/) const {}

 private:
  AbstractNetMessageFactory* factory_;
};

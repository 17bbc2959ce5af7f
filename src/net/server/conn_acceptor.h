// The one thread ("connac") that owns the request listening sockets: it
// accepts each new connection, labels it with the client network it arrived
// on, sets its TCP options and hands it to a stream listener through that
// listener's pipe. Only this thread touches the listening sockets and its
// epoll set; the host's listener choice takes its own lock. TerminateSelf()
// may come from any thread and wakes the loop at once. When the process runs
// out of descriptors, accepting pauses (the listening socket disarmed, with a
// growing back-off) instead of spinning on a socket that stays readable; the
// open connections are served by the listeners all along. When the local NIC
// list holds an RDMA NIC, an RDMA listening socket joins the TCP one; one
// that cannot be made leaves the daemon serving TCP only, and one that dies
// later ends the loop like a failed epoll set.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/log_rate_limit.h"
#include "common/thread.h"
#include "net/server/epoll_wake.h"
#include "net/server/server_host.h"
#include "net/sock/standard_socket.h"

class RDMASocket;

class ConnAcceptor : public Thread {
 public:
  // Throws ModuleInitException when the epoll set or a listening socket
  // cannot be made. Port 0 lets the kernel choose (tests); see port().
  ConnAcceptor(ServerHost* host, const std::list<NicAddress>& nics, uint16_t port);
  ~ConnAcceptor() override;

  uint16_t port() const { return port_; }
  // Whether the RDMA listening socket is up.
  bool rdma_listening() const { return rdma_sock_ != nullptr; }
  static void SetSocketOptions(StandardSocket* sock);

  // Sets the stop flag and wakes the loop out of its epoll wait, so a stop
  // does not wait out the wait's time-out.
  void TerminateSelf() override;

 protected:
  void Run() override;

 private:
  bool InitSocks(uint16_t port, bool rdma);
  bool InitTcpSock(uint16_t port);
  // Makes, binds and registers the RDMA listening socket; false (and no
  // socket) when any step fails.
  bool InitRdmaSock(uint16_t port);
  // Ends with an exception on an epoll failure.
  void ListenLoop();
  void HandleNewStandardConnection(StandardSocket* listen_sock);
  // Accepts while the listening socket has connection-manager events
  // queued; throws when the listening socket is dead (error or hang-up on
  // its channel, or a channel that keeps waking with nothing to fetch).
  void HandleNewRDMAConnection(RDMASocket* listen_sock, uint32_t events);
  // Labels an accepted connection and hands it to a listener; closes it
  // when no listener takes it.
  void PassToListener(std::unique_ptr<Socket> sock);
  void ReleaseSocks();
  // Logs an accept failure, at most one line per interval.
  static void LogAcceptError(const SocketException& e);
  // Disarms the listening socket for the next back-off step.
  void PauseAccepting();
  // Re-arms it once the pause is over; the epoll wait for the loop.
  int ResumeAcceptingIfDue();

  ServerHost* host_;
  std::unique_ptr<StandardSocket> tcp_sock_;
  std::unique_ptr<RDMASocket> rdma_sock_;
  // Readable wakes of the RDMA listening socket in a row that found no
  // event to fetch.
  int rdma_empty_wakes_ = 0;
  int epoll_fd_ = -1;
  uint16_t port_ = 0;
  // Monotonic ms when accepting resumes; 0 while accepting.
  int64_t paused_until_ms_ = 0;
  int backoff_ms_ = 0;
  // Outlives the epoll set: a stop may arrive after Run released it.
  EpollWake wake_;
};

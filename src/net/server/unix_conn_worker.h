// A thread that serves one in-process connection of a local node pool: it
// reads each request whole, builds it with the application's request
// factory and runs its handler inline, which answers on the same
// connection. Made, started, stopped, joined and deleted by its pool; the
// pool alone touches `available`, under its own lock. While the thread runs
// it alone uses its end of the connection and its buffers.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/thread.h"
#include "net/sock/nic_address.h"

class AbstractNetMessageFactory;
class Socket;
class StandardSocket;

class UnixConnWorker : public Thread {
 public:
  // Each buffer; a message longer than this in total is refused.
  static constexpr uint32_t kBufSize = 4194304;
  // One wait for data, and the limit of each receive of a message.
  static constexpr int kWaitMs = 5000;

  UnixConnWorker(std::string name, AbstractNetMessageFactory* factory);
  ~UnixConnWorker() override = default;

  // Reads and handles one message; false when the connection is done.
  virtual bool HandleNewData(char* recv_buf, uint32_t recv_len, char* send_buf, uint32_t send_len) = 0;
  // Shuts the worker's end down (2500 ms drain); socket failures ignored.
  virtual void InvalidateConnection() = 0;
  virtual void SetSocketOptions(StandardSocket* sock) = 0;
  // Allocates both buffers; a failed allocation leaves that buffer null.
  virtual void InitBuffers() = 0;
  // The end the pool lends to its callers.
  virtual Socket* client_endpoint() = 0;

  // Set while the client end is idle in the pool; the pool's lock guards it.
  bool available = false;

 protected:
  virtual void RunLoop() = 0;

  // What differs between the worker kinds in the lines of a message.
  struct Lines {
    bool warn_refusals;  // "too large" and "invalid msg" at WARN, else INFO
    bool says_disconnect;  // the failed-handler line names the disconnect
  };
  // The common body of the worker kinds: the steps of one message over
  // `endpoint`.
  bool HandleOne(StandardSocket* endpoint, const Lines& lines, char* recv_buf, uint32_t recv_len, char* send_buf,
                 uint32_t send_len);
  // The common loop: waits for data on `endpoint` and hands each message to
  // HandleNewData until it answers false, a socket fails or a stop is asked.
  void Loop(StandardSocket* endpoint, char* recv_buf, char* send_buf);
  // Allocates one page-aligned buffer of kBufSize; null on failure.
  static char* AllocBuffer();
  // The socket options both worker kinds set on their ends (keep-alive; a
  // failure is logged and otherwise ignored).
  static void EnableKeepAlive(StandardSocket* sock);
  // Drains and shuts `endpoint` down both ways. The drain is bounded;
  // without closing the receiving side too, a caller still sending the rest
  // of a refused message would block for ever on a connection nobody reads.
  static void ShutEndpoint(StandardSocket* endpoint);
  // The body of Run: allocates the buffers and serves until the loop ends.
  // Serving without buffers would write through null pointers, so then the
  // holder of the client end sees the connection close instead.
  void ServeWithBuffers(char* const& recv_buf, char* const& send_buf);
  // The stop flag, under the thread's mutex.
  bool StopAsked();

  AbstractNetMessageFactory* msg_factory_;
};

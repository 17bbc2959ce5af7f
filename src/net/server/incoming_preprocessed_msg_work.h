// The work of one request received on a stream connection: a listener made
// it after reading the header; a worker runs it once. It reads the payload,
// builds the message, applies the authentication gate, runs the handler,
// writes the slow-operation line and gives the connection back to a listener
// (or closes it). The work owns the connection while it runs.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "common/work.h"
#include "net/message/direct_read.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/server/server_host.h"
#include "net/sock/socket.h"

class IncomingPreprocessedMsgWork : public Work {
 public:
  IncomingPreprocessedMsgWork(ServerHost* host, Socket* sock, const NetMessageHeader& header)
      : host_(host), sock_(sock), header_(header) {}
  ~IncomingPreprocessedMsgWork() override = default;

  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override;
  int GetCidrId() override { return sock_ ? sock_->cidr_id : -1; }
  bool CanSkipResyncOplogDelay() override;

  // Gives `*sock` back to the next listener in turn (emptying `*sock`); when
  // no listener takes it, the connection is closed. Clears `msg`'s
  // keep-connection mark when given.
  static void ReleaseSocket(ServerHost* host, Socket** sock, NetMessage* msg);
  // RDMA only: hands a connection with data already waiting straight on.
  static bool CheckImmediateDataForRDMA(ServerHost* host, Socket* sock);
  // Shuts the connection down (bounded drain) and deletes it.
  static void InvalidateConnection(Socket* sock);

  const NetMessageHeader& header() const { return header_; }

  enum class ServedHere { kNo, kGiveBack, kGone, kPending };
  // The listener's own road, from the listener's thread: when the whole
  // request is already on the connection and its message answers without
  // waiting (NetMessage::PrepareNonBlocking), serves it on these buffers as
  // a worker would (same answer, lines and counters; queued time 0).
  // kNo: nothing answered, the work goes to a queue as usual, after
  // HandOverPayload gave the work that takes it what was read off the
  // connection. kGiveBack: served, the caller re-arms the connection.
  // kGone: served, and the connection was closed or kept by the handler.
  // With `req`, a message that needs only a direct disk read fills it
  // instead (DirectReadMessage::PrepareDirectRead): kPending, the work holds
  // the message and the buffers must stay as they are until
  // FinishDirectRead. The page-cache road sees only the first `cached_len`
  // bytes of `bufout` (0 skips it), so the longest read it takes stays the
  // listener's.
  ServedHere ServeNonBlocking(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout,
                              uint32_t cached_len = UINT32_MAX, DirectReadMessage::Request* req = nullptr);
  // The result of the read a kPending asked for, with the same buffers:
  // served as ServeNonBlocking would (kGiveBack, kGone), or kNo with the
  // message dropped, for a queue, after HandOverPayload as for a kNo of
  // ServeNonBlocking.
  ServedHere FinishDirectRead(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout, int64_t result);
  // Moves the payload bytes ServeNonBlocking took (and a failure of the
  // connection it met) to `to`, the work of the same request that a worker
  // runs: that work starts from them instead of the connection.
  void HandOverPayload(IncomingPreprocessedMsgWork* to, const char* bufin);

 private:
  // At most this many requests of one connection, or this long, per work.
  static constexpr int kMaxInline = 8;
  static constexpr uint64_t kInlineBudgetUs = 1000;

  // One request on the connection; true when it is to be given back.
  // `ready` is the message already built from the payload still waiting
  // on the connection (the listener's road); null builds it here.
  bool ServeOne(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout,
                std::unique_ptr<NetMessage> ready = nullptr);
  // Reads the next request's header when it is already waiting, whole, with
  // its payload, and goes to the same queue as this one; never waits.
  bool TakeWaitingHeader();
  // Watches the connection for up to `worker_hold_us` for the next request
  // TakeWaitingHeader takes; false when none came, or the peer closed or
  // failed. The time watched is added to `*held_us`.
  bool HoldForNextHeader(uint64_t* held_us);
  void CloseConnection();
  // The request's message built from its payload, taken off the connection
  // in one call (what was taken stays for ServeOne or HandOverPayload);
  // null when it is not all there or the listener may not serve it.
  std::unique_ptr<NetMessage> TakeMessage(char* bufin, uint32_t lenin);
  ServedHere ServePrepared(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout,
                           std::unique_ptr<NetMessage> msg);
  // Puts the payload's first bytes taken off the connection before this
  // work ran into `bufin` and counts them as the connection would have;
  // rethrows the failure met after them. The number of bytes in place.
  uint32_t TakeEarlyPayload(char* bufin, HighResolutionStats* stats);

  ServerHost* host_;
  Socket* sock_;
  NetMessageHeader header_;
  // The payload's first bytes, already off the connection: `early_len_` of
  // them, in `early_bytes_` or (the listener's own road) already at the
  // start of the buffer in; then `early_failure_`, the end of the stream or
  // the error the connection gave after them.
  std::unique_ptr<char[]> early_bytes_;
  uint32_t early_len_ = 0;
  bool early_in_place_ = false;
  std::exception_ptr early_failure_;
  // The message of a direct read under way on the listener's road.
  std::unique_ptr<NetMessage> pending_;
};

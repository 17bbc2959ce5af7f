// Stream listener: a thread that holds idle request connections in its epoll
// set, reads the 40-byte header of the next request on any of them, and
// queues an IncomingPreprocessedMsgWork by opcode. New connections arrive as
// 16-byte records through the listener's pipe, whose write end is shared
// (acceptor, workers) under its mutex. A worker done with a request re-arms
// the connection in a listener's epoll set from its own thread (ReArm), so a
// request costs the listener no pipe round trip; the poll list is therefore
// shared under its own mutex, and the rest belongs to the listener thread.
// TerminateSelf() may come from any thread and wakes the loop at once.
// StorageTCPServerV2 picks the application's queues.
// A request whose answer cannot block (a read whose bytes are all in the page
// cache, see NetMessage::PrepareNonBlocking) is answered by the listener
// itself on buffers of its own, up to `listener_batch_bytes` per batch of
// events: no hand-off to a worker, no wake-up in between. A read that needs
// only a direct disk read (DirectReadMessage) goes into the listener's own
// ring instead, up to `listener_ring_depth` under way, and is answered when
// the ring's event in the epoll set says it completed; one that comes back
// short or failed goes to a worker, which reads and answers as always.
// A connection whose request the listener answered itself stays armed
// level-triggered, so the next request costs no re-arm: the event comes for
// whatever is waiting, as a one-shot re-arm would find it. Before such a
// connection leaves for a worker it is taken out of the set (no event may
// come for a connection a worker holds, nor while its ring read, which may
// fall back to a worker, is under way).
// Headers are read without waiting: a TCP connection whose header arrives in
// pieces stays in the epoll set with the bytes so far, so one slow peer never
// holds the listener from the others; a header not whole within its deadline
// drops the connection. RDMA connections read their header at once (with
// the same deadline); an epoll event on one that carries no request data is
// a false alarm and re-arms it, and an idle sweep, at most once per
// `rdma_idle_sweep_ms`, closes the RDMA connections that received no header
// between two sweeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/message/net_message_header.h"
#include "net/server/epoll_wake.h"
#include "net/server/incoming_preprocessed_msg_work.h"
#include "net/server/listener_ring.h"
#include "net/server/server_host.h"
#include "net/sock/poll_list.h"
#include "net/sock/socket.h"

class RDMASocket;

// The unit passed through a listener's pipe, in host byte order.
struct AcceptedSockRecord {
  uint32_t return_type;  // 0 new, 1 given back, 2 given back with data waiting
  uint32_t pad;
  Socket* sock;
};
static_assert(sizeof(AcceptedSockRecord) == 16);

enum AcceptedSockType : uint32_t {
  AcceptedSock_New = 0,
  AcceptedSock_Back = 1,
  AcceptedSock_DataWaiting = 2,
};

class IncomingPreprocessedMsgWork;

class TCPServerV2 : public Thread {
 public:
  // Throws ModuleInitException when the epoll set or the pipe cannot be made.
  TCPServerV2(std::string name, ServerHost* host, TCPServerWorkQueue* own_queue);
  ~TCPServerV2() override;

  // Hands a connection to this listener. Taken from construction on, also
  // while the thread is still starting (the record waits in the pipe), and
  // until the loop has ended. False (nothing written, the caller still owns
  // `sock`) once the loop ended or when the pipe cannot take the record at
  // once: a listener that stopped reading must not block its writers.
  [[nodiscard]] bool PassSocket(AcceptedSockType type, Socket* sock);

  // Takes a connection given back after a request: into the poll list, then
  // armed one-shot in this listener's epoll set, from the caller's thread.
  // False (nothing done, the caller still owns `sock`) once the loop ended.
  // A connection that cannot be armed is logged and deleted (true). The
  // caller keeps the listener from going away meanwhile (ServerHost::GiveBack).
  [[nodiscard]] bool ReArm(Socket* sock);

  // Sets the stop flag and wakes the loop out of its epoll wait, so a stop
  // does not wait out the wait's time-out.
  void TerminateSelf() override;

  void set_polling(bool on) { polling_.store(on, std::memory_order_relaxed); }
  // Whether the loop is still serving; cleared when it ends for any reason.
  bool running() const { return running_.load(std::memory_order_acquire); }
  size_t NumIdleConns() const { return idle_conns_.load(std::memory_order_relaxed); }
  // Requests whose header this listener read.
  uint64_t NumHeadersRead() const { return headers_read_.load(std::memory_order_relaxed); }
  // Requests this listener answered itself; their counters are in their
  // queue's statistics by the time they count here.
  uint64_t NumServedHere() const { return served_here_.load(std::memory_order_acquire); }
  // Of those, the direct reads answered when the listener's own ring
  // completed them.
  uint64_t NumServedByRing() const { return served_by_ring_.load(std::memory_order_acquire); }
  // Requests answered here after which the connection was already armed
  // level-triggered and needed no epoll call to wait for its next one.
  uint64_t NumLevelKept() const { return level_kept_.load(std::memory_order_acquire); }
  // Events for a connection this listener did not hold (a worker or its
  // ring had it): a connection is disarmed before it leaves, so none come.
  uint64_t NumStrayEvents() const { return stray_events_.load(std::memory_order_relaxed); }
  // Idle RDMA connections the sweeps closed.
  uint64_t NumIdleRdmaClosed() const { return idle_rdma_closed_.load(std::memory_order_relaxed); }

  // Writes half a record and closes the write end, as a broken pipe would
  // look to the listener. Tests only.
  void BreakPipeForTest();

  virtual TCPServerWorkQueue* work_queue(uint16_t) { return own_queue_; }
  virtual TCPServerWorkQueue* unlink_work_queue(uint16_t) { return own_queue_; }
  virtual TCPServerWorkQueue* close_work_queue() { return own_queue_; }
  virtual TCPServerWorkQueue* s3_normal_req_queue(uint16_t) { return own_queue_; }
  virtual TCPServerWorkQueue* s3_get_queue(uint16_t) { return own_queue_; }
  virtual TCPServerWorkQueue* s3_put_queue(uint16_t) { return own_queue_; }
  virtual TCPServerWorkQueue* control_queue() { return own_queue_; }
  virtual TCPServerWorkQueue* migrate_work_queue() { return own_queue_; }

  // True for the opcodes served on the control queue.
  static bool IsControlOpcode(uint16_t opcode);
  // True for a request that goes to work_queue(osd) whatever its flags.
  static bool IsWorkQueueRequest(const NetMessageHeader& h);
  // Chooses the queue of a request; null when this daemon has none for it.
  // `sock` is read only for the direct-work choice of the default row.
  TCPServerWorkQueue* ChooseQueue(const NetMessageHeader& h, Socket* sock, bool* direct);

 protected:
  void Run() override;

  ServerHost* host_;

 private:
  bool InitAcceptedSockPipe();
  // Ends with an exception on an epoll or pipe failure.
  void ListenLoop();
  void HandleAcceptedSock();
  void HandleNewData(Socket* sock);
  // Answers the request of `sock` (header `h`, queue `q`) on this thread
  // when it cannot block and the batch's budget allows; otherwise the work
  // to queue, holding what was already read of the request. Null also when
  // its read is under way on the ring (`direct` names the queue the work
  // goes to should it fall back). The connection is not in the poll list
  // when this is called.
  IncomingPreprocessedMsgWork* ServeHere(Socket* sock, const NetMessageHeader& h, TCPServerWorkQueue* q,
                                         bool direct);
  // How a connection waits for its next request after an answer given here:
  // level-triggered after one given at once; one-shot after a ring read's,
  // registered anew when it waited for the read out of the set.
  enum class NextArm { kLevel, kOneShot, kOneShotNew };
  // What follows a request served here: its counters into `q`'s statistics
  // and the connection re-armed as `next` says when `served` says so.
  void AfterServedHere(IncomingPreprocessedMsgWork& work, Socket* sock, TCPServerWorkQueue* q, int cidr,
                       IncomingPreprocessedMsgWork::ServedHere served, NextArm next);
  // ReArm with `events`; `registered` says which epoll call to try first.
  bool Arm(Socket* sock, uint32_t events, bool registered);
  // Back into the poll list after an answer given here, armed
  // level-triggered (no epoll call when it already is); true and false as
  // ReArm's.
  bool KeepLevel(Socket* sock);
  // Takes a level-armed connection out of the set before a worker may hold
  // it or while its ring read is under way. Nothing for any other.
  void LeaveLevel(Socket* sock);
  // The ring of `listener_ring_depth` reads, its event in the epoll set and
  // its slots; nothing when the depth is 0 or the ring cannot be made.
  void InitRing();
  // Answers the request whose read in slot `tag` completed with `result`,
  // or hands it, with its payload, to its queue.
  void RingReadDone(uint64_t tag, int64_t result);
  // At a batch's end: submits the direct reads the batch queued.
  void FlushRing();
  // At the loop's end: waits for the reads under way and closes their
  // connections, so no buffer goes while the kernel still writes to it.
  void DrainRing();
  // Closes the RDMA connections held idle since the previous sweep, when
  // the sweep is due; otherwise clears the batch counter.
  void CheckRDMAConnIdle();
  // The epoll wait of an idle loop.
  int IdleWaitMs() const;
  // True when the event carried no request data: the connection is re-armed
  // (or, when that fails, closed) and nothing is to be read.
  bool IsFalseAlarm(RDMASocket* sock);
  // Arms `sock` one-shot in this listener's epoll set, registering it when
  // another listener registered it first; false with errno set.
  bool ArmHere(Socket* sock);
  // Reads what has arrived of the header of a TCP connection without
  // waiting; true with the whole header in `out`, false when the rest is
  // awaited (the connection re-armed). Throws as a receive does.
  bool ReadHeaderPart(Socket* sock, char* out);
  // Drops the connections whose header is overdue; the epoll wait until the
  // next one falls due.
  int DropOverdueHeaders(int wait_ms);
  // Marks the loop ended so writers stop handing connections over, then
  // closes the ones still waiting in the pipe: nobody would serve them.
  void EndAccepting();
  // Closes the connections of the complete records left in the pipe.
  void CloseQueuedConns();
  // Closes the idle connections this listener holds, so their peers see the
  // end and reconnect through the listeners still serving.
  void CloseHeldConns();
  void DeleteAllConns();
  void Drop(Socket* sock);

  // A header that arrived in part: its bytes so far, when the first and the
  // latest of them came (monotonic ms).
  struct PartialHeader {
    char bytes[NetMessageHeader::kLength];
    uint32_t got = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
  };

  // Removes `fd` from the poll list and updates the idle count.
  void Forget(int fd);

  TCPServerWorkQueue* own_queue_;
  int epoll_fd_ = -1;
  // Guards poll_list_ and, with the pipe mutex, ended_: workers add the
  // connections they re-arm. A connection is in the poll list before it is
  // armed, so the listener never sees an event for one it does not hold.
  std::mutex conns_mutex_;
  PollList poll_list_;
  // By descriptor, for connections in the poll list only.
  std::map<int, PartialHeader> partial_headers_;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::unique_ptr<FileDescriptor> pipe_read_fd_;
  std::unique_ptr<FileDescriptor> pipe_write_fd_;
  std::atomic<bool> polling_{false};
  std::atomic<bool> running_{false};
  // Set under the pipe mutex and conns_mutex_ when the loop ends; PassSocket
  // and ReArm refuse after.
  bool ended_ = false;
  std::atomic<size_t> idle_conns_{0};
  std::atomic<uint64_t> headers_read_{0};
  std::atomic<uint64_t> idle_rdma_closed_{0};
  std::atomic<uint64_t> served_here_{0};
  std::atomic<uint64_t> level_kept_{0};
  std::atomic<uint64_t> stray_events_{0};
  // Listener thread only: the buffers of the requests it answers itself
  // (made at the first one), and the bytes read for them in this batch.
  std::unique_ptr<char, void (*)(void*)> here_in_{nullptr, &free};
  std::unique_ptr<char, void (*)(void*)> here_out_{nullptr, &free};
  uint32_t here_out_len_ = 0;
  uint64_t here_batch_bytes_ = 0;
  // Listener thread only: a direct read under way, the request it is for
  // and the buffers it lands in (made at the slot's first use).
  struct RingSlot {
    std::unique_ptr<IncomingPreprocessedMsgWork> work;
    Socket* sock = nullptr;
    TCPServerWorkQueue* q = nullptr;
    bool direct = false;
    int cidr = -1;
    bool registered = true;  // in the set, disarmed, while the read is under way
    std::unique_ptr<char, void (*)(void*)> in{nullptr, &free};
    std::unique_ptr<char, void (*)(void*)> out{nullptr, &free};
  };
  std::vector<RingSlot> ring_slots_;
  std::vector<uint32_t> free_slots_;
  uint32_t ring_out_len_ = 0;
  std::atomic<uint64_t> served_by_ring_{0};
  // After the slots: the ring goes first, with nothing under way into them.
  std::unique_ptr<ListenerRing> ring_;
  // Listener thread only: when the last idle sweep ran (coarse monotonic
  // ms) and the non-empty epoll batches since the counter was cleared.
  int64_t last_idle_sweep_ms_;
  int batches_ = 0;
  EpollWake wake_;
};

class StorageTCPServerV2 : public TCPServerV2 {
 public:
  StorageTCPServerV2(std::string name, ServerHost* host, uint32_t listener_index, uint32_t nr_queue_sets);

  TCPServerWorkQueue* work_queue(uint16_t osd) override;
  TCPServerWorkQueue* unlink_work_queue(uint16_t osd) override;
  TCPServerWorkQueue* s3_normal_req_queue(uint16_t osd) override;
  TCPServerWorkQueue* s3_get_queue(uint16_t osd) override;
  TCPServerWorkQueue* s3_put_queue(uint16_t osd) override;
  TCPServerWorkQueue* control_queue() override;

  uint32_t listener_index() const { return listener_index_; }

 private:
  uint32_t listener_index_;
  uint32_t nr_queue_sets_;
  int rotate_index_ = 0;
};

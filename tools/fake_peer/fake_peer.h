// A stand-in for another server on a loopback port: it reads whole messages
// (40-byte header, then msgLength - 40 bytes) and answers each opcode as a
// script says: chosen bytes, after a delay, split into two writes, cut
// short, or not at all, or by closing the connection. Opcodes without a
// script get no answer (like the channel set-up messages). An opcode marked
// with a data rule has its data read after the message (a chunk write's
// `count` bytes), whole or up to a point where the peer closes or stops
// reading. Answers can be held until released or until enough requests have
// arrived. What arrived is kept in memory and, when a record directory is
// set, written there for another process to read. The seed of the mgr
// stand-in. Threads: one acceptor and one per connection, all owned and
// joined by the peer; the script and the records are guarded by one mutex,
// so tests may script and read from any thread while the peer runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NetMessage;

namespace fakepeer {

struct Action {
  enum Kind { kReply, kSilent, kClose };
  Kind kind = kReply;
  std::string bytes;  // the answer, header included
  int delay_ms = 0;  // wait before answering (or closing)
  size_t split_at = 0;  // >0: two writes, the first of this many bytes
  int split_pause_ms = 50;
  // Close the connection once the answer went out (a peer that dies after
  // part of a stream).
  bool close_after = false;

  static Action Reply(std::string b, int delay = 0) { return {kReply, std::move(b), delay, 0, 50}; }
  static Action ReplyThenClose(std::string b) { return {kReply, std::move(b), 0, 0, 50, true}; }
  static Action Split(std::string b, size_t at, int pause = 50) { return {kReply, std::move(b), 0, at, pause}; }
  static Action Silent() { return {kSilent, {}, 0, 0, 50}; }
  static Action Close(int delay = 0) { return {kClose, {}, delay, 0, 50}; }
};

// How the data after a message is consumed. `close_after` / `stop_after`
// (-1: never) end the reading after that many data bytes: close the
// connection, or stop reading and answer nothing while it stays open.
struct DataRule {
  int64_t close_after = -1;
  int64_t stop_after = -1;
};

struct Received {
  uint16_t opcode = 0;
  uint32_t conn = 0;  // 0-based number of the connection it came on
  uint16_t aux16 = 0;  // the header's word at offset 18 (the target osd)
  std::string bytes;
  std::string data;  // the data read after the message (data rules only)
  bool data_whole = true;  // false when the rule ended the data early
};

class FakePeer {
 public:
  // Listens on `bind_addr`, a loopback address (port 0: any free port).
  explicit FakePeer(uint16_t port = 0, const std::string& bind_addr = "127.0.0.1");
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }
  // Queues actions for an opcode, used one per request in order; when the
  // queue is empty the opcode's default applies.
  void Push(uint16_t opcode, Action a);
  void SetDefault(uint16_t opcode, Action a);
  // The message of `opcode` is followed by its data (the i64 `count` of a
  // chunk write's payload), read before the answer.
  void SetData(uint16_t opcode, DataRule rule);
  // From now on answers (and scripted closes) wait until Release() or until
  // `until_requests` requests in all have arrived (0: only Release()).
  void Hold(size_t until_requests);
  void Release();
  // Writes each request as <dir>/<seq>.msg and <seq>.data and then a line
  // "req seq=S conn=C op=O aux16=A len=L data=D whole=0|1" to <dir>/log;
  // "ans seq=S bytes=N" after an answer went out, "close seq=S" when the
  // script closed the connection and "eof conn=C" when the other side
  // closed connection C between requests. The directory must exist.
  void SetRecordDir(std::string dir);

  size_t Requests(uint16_t opcode) const;
  size_t Connections() const;
  std::vector<Received> received() const;
  // Waits until `n` requests of `opcode` arrived; false on time-out.
  bool WaitForRequests(uint16_t opcode, size_t n, int timeout_ms) const;
  // Waits until `n` connections were accepted; false on time-out.
  bool WaitForConnections(size_t n, int timeout_ms) const;
  // Closes every open connection (the listener stays).
  void CloseAll();

  static std::string Encode(const NetMessage& msg);
  // A bare 40-byte header declaring `length`, for answers that lie.
  static std::string Header(uint32_t length, uint16_t opcode);
  // A whole answer of the plain-number shape: the header, then the value as
  // a little-endian i64 (or i32).
  static std::string Int64Answer(uint16_t opcode, int64_t value);
  static std::string Int32Answer(uint16_t opcode, int32_t value);
  // The data count of a request with a data rule: the i64 after the payload's
  // offset field, past the u32 prefix when msgFlags has 0x2. -1 when the
  // message is too short or carries an S3 block in front (feature bits
  // 0x2f00), whose layout this peer does not read; 0 for a GPU-direct write
  // (0x1000), whose data does not come over the stream.
  static int64_t DataCount(const std::string& msg);

 private:
  void AcceptLoop();
  void Serve(int fd, uint32_t conn);
  bool ReadAll(int fd, char* buf, size_t n);
  Action Next(uint16_t opcode);
  // Waits while answers are held; false when the peer stops or the client
  // closes connection `conn` meanwhile.
  bool WaitUnheld(int fd, uint32_t conn);
  void Record(const Received& r, size_t seq);
  void RecordLine(const std::string& line);
  void StayUntilStop();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::map<uint16_t, std::deque<Action>> script_;
  std::map<uint16_t, Action> defaults_;
  std::map<uint16_t, DataRule> data_rules_;
  bool held_ = false;
  size_t hold_until_ = 0;
  std::string record_dir_;
  std::vector<Received> received_;
};

}  // namespace fakepeer

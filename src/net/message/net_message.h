// Base of every message class, request or answer: the parsed header, the
// prefix value and a few per-message values, and the virtual operations the
// servers call (Process, the payload codec, the accepted feature bits, a log
// text). A message object is used by one thread at a time; a decoded one may
// hold views into its receive buffer and must not outlive it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/time.h"
#include "common/work_info.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "net/message/net_message_header.h"

class ResponseSink;

class NetMessage : public WorkMsg {
 public:
  // The context a handler answers through, built by the receiving server for
  // one request and valid until Process returns. It owns neither the sink nor
  // the buffer. Used only by the thread that runs the handler.
  struct RespCtx {
    // Source of a UDP request; null on stream and RDMA connections.
    const sockaddr* peer_addr = nullptr;
    // The connection (or receiving UDP socket) the answer leaves through.
    ResponseSink* sock = nullptr;
    // Where the answer is encoded; owned by the receiving worker.
    char* send_buf = nullptr;
    uint32_t send_buf_size = 0;
    // Members that only data-path handlers use: the stream work item, its
    // u32, the request's traffic counters, and a flag.
    void* work = nullptr;
    uint32_t work_u32 = 0;
    void* traffic = nullptr;
    bool flag = false;
    // Coarse monotonic clock in nanoseconds; tests replace it.
    int64_t (*now_ns)() = &CoarseNowNs;

    // Encodes one answer into the send buffer and sends it with one call.
    // An answer that does not fit is logged and replaced by a small control
    // answer; transport failures propagate from the sink.
    void SendResponse(const NetMessage& msg) const;
    // The requester as text: its address, else the sink's name, else "".
    std::string peer_name() const;
  };

  NetMessage() = default;
  explicit NetMessage(uint16_t opcode) { header.opcode = opcode; }
  virtual ~NetMessage() = default;
  NetMessage(const NetMessage&) = delete;
  NetMessage& operator=(const NetMessage&) = delete;

  // Handler classes override; a message without a handler refuses.
  virtual bool Process(RespCtx& ctx);
  // Whether Process may run on the receiving thread itself because it will
  // answer without waiting on a disk, a lock or a peer. True means the
  // message readied what Process needs (in `ctx`'s send buffer and in
  // itself) and Process must run next with the same context; false leaves
  // nothing sent, nothing changed and nothing logged, and the request goes
  // the usual road. A message answered so keeps `releaseConn`: the
  // receiving thread goes on waiting on the connection, which nobody else
  // may take from it. Most messages never answer at once.
  virtual bool PrepareNonBlocking(RespCtx& /*ctx*/) { return false; }
  std::string ToStr() const override { return "NoMsgDetails"; }
  virtual bool IgnoreWarning() { return false; }
  virtual uint16_t GetFeatureMask() const { return 0; }
  virtual bool IsSupportMirroring() const { return false; }
  virtual bool IsSupportsOriginalClientID() const { return false; }
  virtual void RemoveIpv6Flag() {}
  virtual void RemoveSyncNicFlag() {}
  virtual void RemoveVersionInfo() {}
  virtual void EncodePayload(Encoder& enc) const = 0;
  virtual bool DecodePayload(const char* data, size_t length) = 0;

  // Header and payload into `buf` with msgLength patched; returns the
  // encoder so the caller can test Failed() and read length().
  Encoder EncodeMessage(char* buf, uint32_t size) const;
  // Exact encoded size of the whole message (a measuring pass).
  uint32_t MeasureMessage() const;

  // Takes over the malloc block a decoded message was read from, so views
  // into it stay valid for as long as the message lives (a caller that
  // hands a decoded answer on lets its own receive buffer go).
  void AdoptReceiveBuffer(char* malloc_block) { receive_buffer_.reset(malloc_block); }

  uint16_t opcode() const { return header.opcode; }
  bool HasPrefix() const { return (header.msgFlags & NetMessageHeader::kFlagPrefix) != 0; }

  uint32_t prefixValue = 0;
  NetMessageHeader header;
  bool releaseConn = true;
  std::string cidr;

 private:
  struct FreeBlock {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeBlock> receive_buffer_;
};

// Codec base of a message class T: the payload is the prefix value (when
// msgFlags bit 0x2 is set) then T's fields as listed by T's static Encode.
template <class T>
class NetMessageEncDec : public NetMessage {
 public:
  using NetMessage::NetMessage;

  void EncodePayload(Encoder& enc) const override {
    if (HasPrefix()) enc % prefixValue;
    T::Encode(static_cast<const T*>(this), enc);
  }

  bool DecodePayload(const char* data, size_t length) override {
    if (length > UINT32_MAX) return false;
    Decoder dec(data, static_cast<uint32_t>(length));
    if (HasPrefix()) {
      dec % prefixValue;
      if (dec.Failed()) prefixValue = 0;
    }
    T::Encode(static_cast<T*>(this), dec);
    return dec.Ok();
  }
};

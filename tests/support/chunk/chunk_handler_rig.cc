#include "support/chunk/chunk_handler_rig.h"

#include "common/process_registry.h"
#include "net/message/net_message_header.h"
#include "net/server/socket_response_sink.h"
#include "net/sock/socket.h"

ChunkHandlerRig::ChunkHandlerRig() {
  chunk_store = std::make_unique<ChunkStore>(chunk_settings);
  session_env.chunk_store = chunk_store.get();
  session_env.settings = &chunk_settings;
  sessions = std::make_unique<SessionStore>(session_env);
  osd_states.AddIfNotExists(kOsd, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  env.sessions = sessions.get();
  env.chunk_locks = &chunk_locks;
  env.range_locks = &range_locks;
  env.osd_states = &osd_states;
  env.paths = &paths;
  env.osd.is_local = [](uint16_t o) { return o == kOsd; };
  ProcessRegistry::Get().chunk_handlers = &env;
  RegisterChunkDataHandlers(factory);
}

ChunkHandlerRig::~ChunkHandlerRig() {
  if (ChunkHandlerEnv::Current() == &env) ProcessRegistry::Get().chunk_handlers = nullptr;
}

ServeResult ServeOneRequest(Socket& sock, NetMessageFactory& factory, const ServeBuffers& bufs, int timeout_ms) {
  try {
    char hdr[NetMessageHeader::kLength];
    sock.RecvExactT(hdr, sizeof(hdr), 0, timeout_ms);
    NetMessageHeader h;
    NetMessageHeader::Parse(hdr, sizeof(hdr), &h);
    uint32_t plen = h.msgLength - NetMessageHeader::kLength;
    if (plen > bufs.recv_size) return ServeResult::kRefused;
    if (plen) sock.RecvExactT(bufs.recv, plen, 0, timeout_ms);
    std::unique_ptr<NetMessage> msg(factory.CreateMessage(&h, bufs.recv, plen));
    if (msg->opcode() == 0) return ServeResult::kRefused;
    SocketResponseSink sink(&sock);
    NetMessage::RespCtx ctx;
    ctx.sock = &sink;
    ctx.send_buf = bufs.send;
    ctx.send_buf_size = bufs.send_size;
    ctx.traffic = bufs.traffic;
    return msg->Process(ctx) ? ServeResult::kHandled : ServeResult::kGaveUp;
  } catch (const SocketException&) {
    return ServeResult::kSocketFailed;
  }
}

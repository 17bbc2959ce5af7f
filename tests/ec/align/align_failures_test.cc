// How the read step fails: a scripted peer answering an error, too much or
// too little, or dropping the connection while the real peers answer too;
// the reactions to a peer's disk error; connection retries; the local read's
// buffered retry. After a failure every answer of the real peers has been
// taken, so the next read over the same pooled connections is right.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "align_loop.h"
#include "align_rig.h"
#include "ec/align/ec_align_read.h"
#include "fake_peer/fake_peer.h"
#include "net/message/op_codes.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kBs = 4096;

std::string Answer(const std::string& data, int64_t end_word = 0) {
  std::string out;
  auto word = [&](int64_t w) { out.append(reinterpret_cast<const char*>(&w), 8); };
  if (!data.empty()) {
    word(static_cast<int64_t>(data.size()));
    out += data;
  }
  word(end_word);
  return out;
}

// A write inside block 1 (osd 2 at start index 0) reads positions 1, 4 and
// 5; osd 2 is scripted and asked first, osds 5 and 6 are real.
TEST(ECAlignReadFailures, PeerAnswersAndDiskErrors) {
  struct Row {
    const char* name;
    fakepeer::Action answer;
    bool abort_answer;
    ZarnErr want;
    std::vector<std::pair<uint16_t, uint16_t>> aborts, marked;
    std::vector<uint16_t> overrides;
  };
  const std::vector<Row> rows = {
      {"io error",
       fakepeer::Action::Reply(Answer({}, -31)),
       false,
       ZarnErr_RpcSendFailed,
       {{1, 2}},
       {{1, 2}},
       {2}},
      {"io error while a resync runs",
       fakepeer::Action::Reply(Answer({}, -31)),
       true,
       ZarnErr_RpcSendFailed,
       {{1, 2}},
       {},
       {}},
      {"read-only",
       fakepeer::Action::Reply(Answer({}, -32)),
       false,
       ZarnErr_RpcSendFailed,
       {{1, 2}},
       {{1, 2}},
       {}},
      {"try again", fakepeer::Action::Reply(Answer({}, -22)), false, ZarnErr_TryAgain, {}, {}, {}},
      {"more than asked",
       fakepeer::Action::Reply(Answer(std::string(1001, 'x'))),
       false,
       ZarnErr_InternalError,
       {},
       {},
       {}},
      {"connection dropped", fakepeer::Action::Close(), false, ZarnErr_RpcSendFailed, {}, {}, {}},
      {"data then an error",
       fakepeer::Action::Reply(Answer(std::string(500, 'x'), -8)),
       false,
       ZarnErr_DontExist,
       {},
       {},
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignRig rig(4, 2);
    fakepeer::FakePeer peer;
    peer.Push(OpCodes::kReadChunk, r.answer);
    rig.Redirect(2, peer.port());
    rig.marks.abort_answer = r.abort_answer;
    const std::string old = Pattern(65536, 5);
    rig.WriteChunk("C5", old, kBs, 0);
    SessionLocalFile* file = rig.OpenMasterFile("C5");
    NetMessage::RespCtx ctx;
    {
      ECAlignRead ar(AlignRig::Params("C5", 5000, 1000, kBs, 0), ctx, file);
      EXPECT_EQ(ar.LoadAlignData(), r.want);
    }
    EXPECT_EQ(rig.marks.aborts, r.aborts);
    EXPECT_EQ(rig.marks.needs_resync, r.marked);
    EXPECT_EQ(rig.marks.overrides, r.overrides);
    EXPECT_EQ(rig.Seen(5).size(), 1u);
    EXPECT_EQ(rig.Seen(6).size(), 1u);

    // The real peers' answers were taken: the same connections serve the
    // next read, whose result is right.
    rig.Redirect(2, rig.ServerPort(2));
    ECAlignRead again(AlignRig::Params("C5", 5000, 1000, kBs, 0), ctx, file);
    ASSERT_EQ(again.LoadAlignData(), ZarnErr_OK);
    EXPECT_TRUE(LoopMatchesNewContent(rig, again, kBs, old, 5000, Pattern(1000, 9)));
    EXPECT_EQ(rig.Connections(5), 1u);
    EXPECT_EQ(rig.Connections(6), 1u);
  }
}

// A peer whose chunk is shorter answers fewer bytes: the rest of its block
// reads as zeros.
TEST(ECAlignReadFailures, ShortAnswerIsZeroPadded) {
  AlignRig rig(4, 2);
  fakepeer::FakePeer peer;
  peer.Push(OpCodes::kReadChunk, fakepeer::Action::Reply(Answer(std::string(100, 'y'))));
  rig.Redirect(2, peer.port());
  rig.WriteChunk("C6", Pattern(65536, 5), kBs, 0);
  SessionLocalFile* file = rig.OpenMasterFile("C6");
  NetMessage::RespCtx ctx;
  ECAlignRead ar(AlignRig::Params("C6", 5000, 1000, kBs, 0), ctx, file);
  ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
  const uint8_t* b = ar.one_ctx()->blocks[1];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 1000), std::string(100, 'y') + std::string(900, '\0'));
}

// The reactions to a peer's disk error, one row per branch.
TEST(ECAlignReadFailures, HandleEIOMarksOrAborts) {
  struct Row {
    const char* name;
    ZarnErr err;
    bool abort, mark, override_ok;
    bool want;
    size_t marked, overridden;
    bool warns;
  };
  const std::vector<Row> rows = {
      {"a running resync is aborted", ZarnErr_IoError, true, true, true, true, 0, 0, false},
      {"marked, then a full resync asked", ZarnErr_IoError, false, true, true, true, 1, 1, false},
      {"the mark cannot be set", ZarnErr_IoError, false, false, true, false, 1, 0, false},
      {"read-only is marked only", ZarnErr_ReadonlyFilesystem, false, true, true, true, 1, 0, false},
      {"the full resync is refused", ZarnErr_IoError, false, true, false, true, 1, 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogWarn);
    AlignRig rig(4, 2);
    rig.marks.abort_answer = r.abort;
    rig.marks.mark_answer = r.mark;
    rig.marks.override_answer = r.override_ok;
    EXPECT_EQ(ECAlignRead::HandleEIO(1, 3, r.err), r.want);
    EXPECT_EQ(rig.marks.aborts.size(), 1u);
    EXPECT_EQ(rig.marks.needs_resync.size(), r.marked);
    EXPECT_EQ(rig.marks.overrides.size(), r.overridden);
    if (r.overridden) {
      EXPECT_EQ(rig.marks.overrides[0], 3);
    }
    EXPECT_EQ(log.Contains("Failed to override ec ping osd=1"), r.warns);
  }
}

// A connection refused or no socket at the first attempt: one retry, the
// request goes out once. Twice: a direct read fails with RpcSendFailed,
// a decode read asks the next osd instead and still succeeds.
TEST(ECAlignReadFailures, SendRetries) {
  struct Row {
    const char* name;
    int refuse, empty;
    bool decode;
    ZarnErr want;
    size_t sent, retry_lines;
  };
  const std::vector<Row> rows = {
      {"refused once", 1, 0, false, ZarnErr_OK, 1, 1},
      {"no socket once", 0, 1, false, ZarnErr_OK, 1, 1},
      {"refused twice", 2, 0, false, ZarnErr_RpcSendFailed, 0, 1},
      {"refused twice in decode mode", 2, 0, true, ZarnErr_OK, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogInfo);
    AlignRig rig(4, 2);
    const std::string old = Pattern(65536, 6);
    rig.WriteChunk("C7", old, kBs, 0);
    // Decode mode: position 4 (osd 5) is down and needed, so any four
    // blocks are read: local 0, then 1, 2 (osd 3 refuses), 3 and 5.
    if (r.decode) rig.SetState(5, 0, 2);
    rig.Pool(3).refuse = r.refuse;
    rig.Pool(3).empty = r.empty;
    SessionLocalFile* file = rig.OpenMasterFile("C7");
    NetMessage::RespCtx ctx;
    // Inside block 2 when not decoding (positions 2, 4, 5), else block 1.
    int64_t off = r.decode ? 5000 : 9000;
    ECAlignRead ar(AlignRig::Params("C7", off, 1000, kBs, 0), ctx, file);
    ASSERT_EQ(ar.LoadAlignData(), r.want);
    EXPECT_EQ(rig.Seen(3).size(), r.sent);
    size_t lines = 0;
    for (const std::string& l : log.Lines())
      lines += l.find("Retrying rpc to peer=oss.osd3.103") != std::string::npos;
    EXPECT_EQ(lines, r.retry_lines);
    if (r.want == ZarnErr_OK) {
      EXPECT_TRUE(LoopMatchesNewContent(rig, ar, kBs, old, off, Pattern(1000, 1)));
    }
    if (r.decode) {
      EXPECT_EQ(rig.Seen(4).size(), 1u);
      EXPECT_EQ(rig.Seen(6).size(), 1u);
    }
  }
}

// The master's own block through a direct-I/O descriptor at an unaligned
// range: the direct read refuses it, the buffered retry reads it.
TEST(ECAlignReadFailures, UnalignedDirectLocalReadIsRetriedBuffered) {
  LogCapture log(LogDbg);
  AlignRig rig(4, 2);
  const std::string old = Pattern(65536, 8);
  rig.WriteChunk("C8", old, kBs, 0);
  SessionLocalFile* file = nullptr;
  try {
    file = rig.OpenMasterFile("C8", true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no direct I/O on this file system: " << e.what();
  }
  NetMessage::RespCtx ctx;
  ECAlignRead ar(AlignRig::Params("C8", 100, 1000, kBs, 0), ctx, file);
  ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Retry as buff read for direct read with unaligned io")) << log.Text();
  EXPECT_TRUE(LoopMatchesNewContent(rig, ar, kBs, old, 100, Pattern(1000, 2)));
  EXPECT_EQ(file->seq_read_bytes.load(), 1000);
}

// A local read that fails fails the step with the mapped error, and the
// peers' answers are still taken.
TEST(ECAlignReadFailures, FailedLocalReadTakesThePeersAnswers) {
  AlignRig rig(4, 2);
  const std::string old = Pattern(65536, 8);
  rig.WriteChunk("C9", old, kBs, 0);
  SessionLocalFile* file = rig.OpenMasterFile("C9");
  // A descriptor that cannot read: EBADF.
  int ro = file->read_fd.exchange(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  NetMessage::RespCtx ctx;
  {
    // Head whole (local position 0 needed) and tail whole (2 and 3).
    ECAlignRead ar(AlignRig::Params("C9", 1000, 40000, kBs, 0), ctx, file);
    EXPECT_EQ(ar.LoadAlignData(), ZarnErr_InternalError);
  }
  EXPECT_EQ(file->next_offset.load(), -1);
  ::close(file->read_fd.exchange(ro));
  ECAlignRead ar(AlignRig::Params("C9", 1000, 40000, kBs, 0), ctx, file);
  ASSERT_EQ(ar.LoadAlignData(), ZarnErr_OK);
  EXPECT_TRUE(LoopMatchesNewContent(rig, ar, kBs, old, 1000, Pattern(40000, 3)));
  EXPECT_EQ(rig.Connections(3), 1u);
  EXPECT_EQ(rig.Connections(4), 1u);
}

}  // namespace

// Erasure-coded I/O helpers: static functions without state, called by the
// EC write path, its read step, the degraded reads, EC resync, migration and
// tiering on whatever thread serves them. No lock is taken.
//
// Stripe geometry: a stripe holds k data blocks and m parity blocks of `bs`
// bytes; its width W = k·bs is the chunk data it carries. Chunk address a
// lies in stripe a/W, column (a/bs) mod k, at in-block offset a mod bs; the
// file of column c holds that column's blocks of consecutive stripes back to
// back, so that byte is at osd-local offset (a/W)·bs + a mod bs. Columns
// 0..k-1 are data, k..k+m-1 parity. Callers rotate the group's osd list by
// the chunk's start index to map columns to osds; these functions only see
// columns. Sizes are 64-bit; a block size that is not positive, or a
// stripe width or block buffer that does not fit in 31 bits, is refused by
// CheckGeometry, which every request path runs before the others.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "common/zarn_err.h"
#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"

// Osd status, end of file, peer receive and local flush: what they use.
class ChunkRangeLockStore;
class Node;
class OsdStateStore;
class SessionLocalFile;
class Socket;
struct ECFlushJob;

class ECIOHelper {
 public:
  // Largest stripe width and block buffer (bytes).
  static constexpr int64_t kMaxSpan = INT32_MAX;
  // Largest set of block buffers for one loop (bytes).
  static constexpr int64_t kMaxBuffer = UINT32_MAX;

  // Bytes CreateBuffer lays out for `len` bytes of chunk data:
  // (k+m)·bs·(rows+2) with rows = ceil(len / W). -1 when bs <= 0, len < 0,
  // k or m is 0, or W, one block buffer or the whole exceeds its limit above.
  static int64_t BufferBytes(const ECGroup& group, int64_t bs, int64_t len);
  // InvalidArgument exactly when BufferBytes is -1.
  [[nodiscard]] static ZarnErr CheckGeometry(const ECGroup& group, int64_t bs, int64_t len);

  // Copies one stripe row of chunk data from `src` (`len` bytes) into the
  // data block buffers: the row's stripe begins at source offset `start`
  // (negative when it began before the buffer), and each column's block
  // goes to offset `pos` of its buffer, each byte at its in-block offset.
  // Parity buffers are not touched.
  static void SplitToECBlocks(const ECGroup& group, int64_t bs, uint8_t* const* blocks, int64_t pos,
                              const void* src, int64_t len, int64_t start);

  // Osd-local offset in column `idx` at which the chunk range starting at
  // `addr` begins: how many bytes of the column's file lie before it. A
  // parity `idx` logs an assertion and gets the stripe base. 0 for a
  // geometry CheckGeometry refuses.
  static int64_t AddressTranslate(const ECGroup& group, int64_t bs, int64_t addr, uint64_t idx);

  // The osd-local range [starts[i], starts[i]+lens[i]) that chunk range
  // [off, off+len) occupies in each column's file (k+m entries each). The
  // parity columns get the smallest range covering every touched data row;
  // with no data touched they get start INT64_MAX and length 0. A zero
  // length means that column's osd receives nothing. Every entry is -1 for
  // a geometry CheckGeometry refuses.
  static void CalcECBlockPositions(const ECGroup& group, int64_t bs, int64_t off, int64_t len,
                                   std::vector<int64_t>& starts, std::vector<int64_t>& lens);

  // Lays out k+m consecutive block buffers of bs·(rows+2) bytes each for
  // `len` bytes of data, in `buf` when `buf_len` holds them, otherwise in a
  // new array left in `owned` (logged at DBG; its bytes are not cleared,
  // whoever fills a block writes what it reads). `blocks` gets the k+m
  // pointers, data columns first. InvalidArgument, with nothing changed,
  // for a geometry CheckGeometry refuses.
  [[nodiscard]] static ZarnErr CreateBuffer(uint8_t* buf, uint32_t buf_len, std::unique_ptr<uint8_t[]>& owned,
                                            std::unique_ptr<uint8_t*[]>& blocks, const ECGroup& group,
                                            int64_t len, int64_t bs);

  // Size of column `idx`'s file for a chunk whose logical size is `eof`.
  // 0 for eof <= 0, bs <= 0 or k = 0.
  static int64_t GetECOsdSizeByEOF(int64_t eof, int64_t bs, uint32_t k, uint32_t idx);

  // Gathers in place the bytes of column `idx` out of `buf` (`len` bytes of
  // consecutive stripe rows in chunk order; a row at offset r holds the
  // column's block at [r + idx·bs, r + (idx+1)·bs)) to the front of `buf`,
  // at most `want` bytes. The first row is at 0 and its part of the column
  // starts at idx·bs + `first_off`; when `first_off` is 0 the buffer instead
  // begins inside the column's block, at in-block offset `logical_off` mod
  // bs. The second row is at `next_row`,
  // each later one `stride` after the previous. Returns the bytes gathered;
  // 0 for a null buffer, len <= 0 or bs <= 0. Stops where a row would not
  // move forward.
  static int64_t CalcDataOsdBuf(uint8_t* buf, int64_t len, int64_t first_off, uint32_t idx, int64_t bs,
                                int64_t stride, int64_t want, int64_t next_row, int64_t logical_off);

  // ---- Osd status, end of file, peer receive and the local flush
  // (ec_osd_status.cc, ec_eof.cc, ec_recv_data.cc, ec_flush.cc). Unlike
  // the geometry above these do I/O, and UpdateEOFPos takes the chunk's
  // end-of-file range lock.
  // Each wait for a piece of a peer's answer, unless a caller injects less.
  static constexpr int kPeerRecvTimeoutMs = 60000;

  // May the osd take part in erasure-coded I/O now: OK when `states` holds
  // it up and clean, RpcSendFailed for any other state it holds, UnknownOsd
  // for an osd it does not hold. Takes the store's read lock for the copy.
  [[nodiscard]] static ZarnErr CheckOsdStatus(const OsdStateStore& states, uint16_t osd);
  // The logical end (off + cnt) of the prepared write named by `redo_key`;
  // -1 for a key without ".".
  static int64_t GetEOFPos(const std::string& redo_key);
  // Raises `user.zarn.eof` of the open chunk file `fd` to `new_eof`; never
  // lowers it. The decision is taken again under the chunk's end-of-file
  // range lock, so concurrent raisers of the chunk on this osd leave the
  // largest value. The errno of a failed read or write, converted.
  [[nodiscard]] static ZarnErr UpdateEOFPos(ChunkRangeLockStore& locks, int fd, uint16_t osd,
                                            const std::string& eid, int64_t new_eof);
  // The layout a share was written with, from its attributes. A block size
  // of 0 means none: a share without the attributes, or the 0 that a
  // truncate without the EC fields stores.
  struct ShareLayout {
    int64_t block_size = 0;
    bool has_start = false;
    uint32_t start_index = 0;
    // Whether a request's layout is the share's own: offsets and lengths
    // computed with another block size or start index land on other bytes
    // of the chunk. True while the share has none (a new chunk takes the
    // request's).
    bool Agrees(int64_t bs, uint32_t start) const {
      return block_size <= 0 || (block_size == bs && (!has_start || start_index == start));
    }
  };
  // Loads `out` from the open file `fd`: 0, or the errno of a failed read
  // (EINVAL for a value without its width).
  [[nodiscard]] static int LoadShareLayout(int fd, ShareLayout* out);
  // A request's layout against the share's, as a write or a truncate answers
  // it: OK when they agree, InvalidArgument when they differ (`had` holds
  // the share's), or the failed load's errno converted (`load_errno` holds
  // it). The caller logs, each in its own words.
  struct LayoutMatch {
    ZarnErr answer = ZarnErr_OK;
    int load_errno = 0;
    ShareLayout had;
  };
  [[nodiscard]] static LayoutMatch MatchShareLayout(int fd, int64_t block_size, uint32_t start_index);
  // Receives a peer's streamed read answer (8-byte length words, each
  // followed by that many bytes, until a word of 0 or below) into `buf` of
  // `count` bytes. The bytes received, or a negative word as sent (the
  // peer's negated error; the socket stays usable), or -1 with the socket
  // invalidated in the node's sync pool for an answer larger than `buf`.
  // The flag tells whether the socket was dropped. Socket failures throw.
  static std::pair<int64_t, bool> ReadRecvData(const std::shared_ptr<Node>& node, Socket* sock, char* buf,
                                               int64_t count, int timeout_ms = kPeerRecvTimeoutMs);
  // ReadRecvData for the read step of a write: the socket goes back to the
  // node's sync pool (also after a negative word) or is invalidated, exactly
  // once, and `sock` is cleared in every case. A socket failure gives -3.
  static int64_t AlignReadRecvData(std::shared_ptr<Node> node, Socket*& sock, char* buf, int64_t count,
                                   int timeout_ms = kPeerRecvTimeoutMs);
  // Writes the local osd's share into `file` (direct, with a buffered retry
  // when the kernel refuses unaligned direct I/O; waits out a full disk
  // that still has room), starts write-back or syncs as set, raises the end
  // of file and, for an empty share, touches the file's times. A negative
  // or over-long share, or one without its bytes, is refused with
  // InvalidArgument before anything is written.
  [[nodiscard]] static ZarnErr FlushToFile(SessionLocalFile& file, const ECFlushJob& job);
  // One write of the share with the no-space retries: the bytes written or
  // the negated errno; `err` gets 0 or the errno.
  static int64_t DoWrite(const ECFlushJob& job, int fd, const char* buf, int64_t off, int64_t cnt, int& err);
  // The regions in order from `off`: the total, or the first failure's
  // negated errno.
  static int64_t WriteZcopy(int fd, const std::vector<iovec>& iovs, int64_t off);

  // ---- In-flight set and local redo of prepared writes (ec_redo.cc). The
  // chunk's names come from peers: the entry id, the chunk dir path and the
  // redo keys are checked against their grammar (InvalidArgument) before
  // anything is opened, and every file is reached beneath the osd's ec
  // directory without following links.
  // Adds "osd %X:eid" to the process-wide set; false when it was there.
  static bool InsertInflight(uint16_t osd, const std::string& eid);
  static void RemoveInflight(uint16_t osd, const std::string& eid);
  static bool IsInflight(uint16_t osd, const std::string& eid);
  // The osd's records of the chunk and the chunk file's attributes.
  // `need_redo` false (OK, nothing read from disk) when it holds none.
  // UknownNode for an osd without an ec directory; a failed stat gives the
  // errno's conversion with the flag and records kept.
  [[nodiscard]] static ZarnErr GetLocalRedoStatus(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                                  const std::string& chunk_dir_path, bool& need_redo,
                                                  ECPrepStatusRecordContents& records,
                                                  SettableFileAttribs& attribs);
  // Drops one prepared write (its temp file, key-value record and memory
  // record), or with an empty `redo_key` every one of the chunk. Only a
  // write the osd has on record is touched: a key it lacks unlinks nothing.
  // UnknownOsd for an osd without an ec directory.
  [[nodiscard]] static ZarnErr CleanPrepareData(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                                const std::string& chunk_dir_path, std::string redo_key);
  // Applies the master's decisions: replays status-2 writes from their temp
  // files, drops the rest, raises the end of file to the highest replayed
  // end and sets the chunk's times. A replayed write loses its record only
  // once the chunk file, with its raised end, is synced. A write that could
  // not be replayed whole (short temp file, short write) keeps its record
  // and makes the result an error (IoError) after the other decisions ran;
  // so does a failed end-of-file raise or sync. A key the osd lacks is
  // skipped. A missing chunk file gives DontExist and changes nothing.
  [[nodiscard]] static ZarnErr RedoLocalPrepareData(const ECRedoEnv& env, uint16_t osd, const std::string& eid,
                                                    const std::string& chunk_dir_path, const ECRedoOpMap& ops,
                                                    const SettableFileAttribs& attribs);
  // Whether peer-given names of one chunk follow their grammar: a
  // non-empty entry id of the chunk-id alphabet and a chunk dir path of
  // plain relative components. Redo keys are checked with
  // ECPrepStatusStore::ValidRedoKey.
  static bool ValidRedoNames(const std::string& eid, const std::string& chunk_dir_path);

  // ---- Redo scheduling (ec_redo_scheduler.cc): queues the master-side
  // redo of the chunk through the process's ECRedoScheduler. OK when queued
  // or already in flight; InternalError when the osd cannot run it (or no
  // scheduler is installed); TryAgain when its redo queue is full.
  [[nodiscard]] static ZarnErr RedoPrepareDataAsync(uint16_t osd, const std::string& eid,
                                                    const std::string& chunk_dir_path, bool require_up_clean);
};

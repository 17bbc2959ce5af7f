#include "resync/mirror/list_chunk_dir_incremental_msg_ex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "common/unique_fd.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "resync/mirror/mirror_peer_env.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

int32_t TypeOfDtype(unsigned char t) {
  switch (t) {
    case DT_DIR: return kEntryDir;
    case DT_REG: return kEntryFile;
    case DT_LNK: return kEntrySymlink;
    case DT_BLK: return kEntryBlockDev;
    case DT_CHR: return kEntryCharDev;
    case DT_FIFO: return kEntryFifo;
    case DT_SOCK: return kEntrySocket;
    default: return kEntryUnknown;
  }
}

int32_t TypeOfMode(mode_t m) {
  if (S_ISDIR(m)) return kEntryDir;
  if (S_ISREG(m)) return kEntryFile;
  if (S_ISLNK(m)) return kEntrySymlink;
  if (S_ISBLK(m)) return kEntryBlockDev;
  if (S_ISCHR(m)) return kEntryCharDev;
  if (S_ISFIFO(m)) return kEntryFifo;
  if (S_ISSOCK(m)) return kEntrySocket;
  return kEntryUnknown;
}

}  // namespace

ZarnErr ListChunkDirIncrementalMsgEx::ReadChunks(uint16_t osd, bool is_mirror, bool is_ec, const std::string& dir,
                                                 int64_t off, uint32_t max, bool skip_dirs, bool allow_missing,
                                                 std::vector<std::string>& names, std::vector<int32_t>& types,
                                                 int64_t& next_offset) {
  // A listed directory lies at most four levels below its tree, each level
  // a plain name: nothing a peer names can reach outside the tree.
  if (!resync_path::IsListedDirPath(dir)) return ZarnErr_InternalError;
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  OsdFDType kind = is_mirror ? OsdFDType::kReplicaFD : is_ec ? OsdFDType::kEcFD : OsdFDType::kChunkFD;
  UniqueFd tree = env != nullptr ? env->osd.osd_fd(osd, kind) : UniqueFd();
  int fd = -1;
  if (!tree.valid()) {
    errno = EBADF;
  } else {
    // The root is opened afresh rather than duplicated: a duplicate shares
    // its position with the store's descriptor and with every other listing.
    fd = resync_path::OpenBeneath(tree.get(), dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                  false);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT && allow_missing) return ZarnErr_DontExist;
    ZLOG_LIMITED(kTopic, LogErr,
                 "Failed to open chunks directory. osd_id={}, is_mirror={}, relative_dir={}, sys_err={}", osd,
                 is_mirror, dir, std::strerror(e));
    return e == EIO ? ZarnErr_IoError : e == EROFS ? ZarnErr_ReadonlyFilesystem : ZarnErr_InternalError;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT && allow_missing) return ZarnErr_DontExist;
    ZLOG_ERR(kTopic, "Failed to create dir handle. osd_id={}, is_mirror={}, relative_dir={}, sys_err={}", osd,
             is_mirror, dir, std::strerror(e));
    return ZarnErr_InternalError;
  }
  errno = 0;
  if (off != 0) ::seekdir(stream, off);
  uint32_t count = 0;
  if (max != 0) {
    while (struct dirent* de = StorageTk::ReaddirFiltered(stream)) {
      int32_t type = TypeOfDtype(de->d_type);
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        type = ::fstatat(::dirfd(stream), de->d_name, &st, 0) == 0 ? TypeOfMode(st.st_mode) : kEntryUnknown;
      }
      if (!(skip_dirs && type == kEntryDir)) {
        names.emplace_back(de->d_name);
        types.push_back(type);
      }
      next_offset = de->d_off;
      if (++count == max) {
        ::closedir(stream);
        return ZarnErr_OK;
      }
    }
  }
  int e = errno;
  ::closedir(stream);
  if (e == 0) return ZarnErr_OK;
  ZLOG_ERR(kTopic, "Failed to fetch chunk entries. osd_id={}, is_mirror={}, relative_dir={}, sys_err={}", osd,
           is_mirror, dir, std::strerror(e));
  return e == EIO ? ZarnErr_IoError : ZarnErr_InternalError;
}

bool ListChunkDirIncrementalMsgEx::Process(RespCtx& ctx) {
  PeerName peer(ctx);
  const bool is_ec = (header.featureFlags & kIsEC) != 0;
  ZLOG_DBG(kTopic, "Received list chunk dir msg={} is_ec={} from={}", ToStr(), is_ec, peer);
  ListChunkDirIncrementalRespMsg resp;
  MirrorPeerEnv* penv = MirrorPeerEnv::Current();
  // A listing tells the names of chunk files: storage peers and mgrs only.
  if (penv == nullptr || !penv->from_oss_or_mgr(ctx)) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse to list a chunk dir for a sender that is neither oss nor mgr. osd_id={} from={}", osd,
                 peer);
    resp.result = ZarnErr_PermissionDenied;
  } else {
    uint32_t page = max;
    if (page > kMaxEntriesPerPage) {
      ZLOG_LIMITED(kTopic, LogWarn,
                   "Cut the page of a chunk dir listing. osd_id={} dir={} max={} cut_to={} from={}", osd, dir,
                   max, kMaxEntriesPerPage, peer);
      page = kMaxEntriesPerPage;
    }
    resp.result = ReadChunks(osd, is_mirror, is_ec, dir, off, page, skip_dirs, allow_missing, resp.names,
                             resp.types, resp.next_offset);
  }
  ctx.SendResponse(resp);
  return true;
}

#include "handlers/chunk/live_chunk_handler_env.h"

#include "cluster/sync/oss_gate.h"
#include "common/config/config.h"
#include "ec/ec_io_helper.h"
#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "storage/chunk/chunk_settings.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"

void BindLiveChunkHandlerEnv(OsdStore& store, const OsdMapperView* osd_view, tiering::LocalChunkCache* chunks,
                             ChunkHandlerEnv* env) {
  env->osd = MakeChunkOsdHooks(store);
  OsdStore* s = &store;
  // A tiered read of a full osd is served from memory: the full flag of any
  // osd counts here, not only of erasure-coded ones.
  env->osd_full = [s](uint16_t osd) { return s->CheckOsdFull(osd, false); };
  // A disk error of an osd (a local one, or a member's that its master
  // folds): its erasure-coded master resyncs it in full (false, and a WARN,
  // for an osd in no such group; a failed exchange is a false too), and the
  // next sync round downloads the maps at once.
  env->override_ec_last_ping = [s](uint16_t osd) { return s->AskECMasterFullResync(osd); };
  env->force_map_download = [s] { s->RequestMapDownload(); };
  // Tiered chunks: the cache object of a chunk, for the pushed block shares.
  if (chunks != nullptr)
    env->local_chunk = [chunks](uint16_t osd, const std::string& eid) { return chunks->Get(osd, eid); };
  // A chunk file that goes away (unlink, removed paths) takes its prepared
  // erasure-coded writes along: their records would otherwise block the
  // chunk's next writes until a redo that has nothing left to replay.
  env->clean_ec_prepare_data = [e = env](uint16_t osd, const std::string& chunk_id, const std::string& dir) {
    ECRedoEnv redo;
    redo.prep = e->ec_prep;
    redo.range_locks = e->range_locks;
    redo.ec_dir_fd = [e](uint16_t o) { return e->osd.osd_fd(o, OsdFDType::kEcFD); };
    (void)ECIOHelper::CleanPrepareData(redo, osd, chunk_id, dir, "");  // logged
  };
  // Mirror writes: the slave's node, and who may send a forwarded copy.
  env->node_of_osd = [e = env, osd_view](uint16_t osd, ZarnErr* err) {
    return e->oss_nodes->RefNodeByOsdID(osd, osd_view, err);
  };
  env->is_from_oss = [](const NetMessage::RespCtx& ctx) { return OssGate::IsFromOssByInstance(ctx); };
  // A storage server makes sessions for all the clients of its group (their
  // forwarded writes), so only other senders have a share of the table.
  env->session_sender = [](const NetMessage::RespCtx& ctx) {
    return OssGate::IsFromOssByInstance(ctx) ? IpAddr{} : OssGate::SenderOf(ctx);
  };
  // Erasure-coded chunks whose prepared writes await redo are not read.
  env->ec_redo_pending = [e = env](uint16_t osd, const std::string& eid) {
    return e->ec_prep != nullptr && e->ec_prep->HasRecords(osd, eid);
  };
  // Every path that meets a chunk needing redo queues it with the process's
  // redo scheduler.
  env->redo_prepare_data_async = [](uint16_t osd, const std::string& eid, const std::string& dir, bool up_clean) {
    return ECIOHelper::RedoPrepareDataAsync(osd, eid, dir, up_clean);
  };
}

void ApplyDataPathSettings(const Config& config, ChunkDataSettings* handlers, ChunkSettings* chunks) {
  ChunkDataSettings& s = *handlers;
  s.file_write_size.store(config.file_write_size.Val());
  s.file_write_sync_size.store(config.file_write_sync_size.Val());
  s.enable_file_write_sync.store(config.enable_file_write_sync.Val());
  s.enable_write_cache.store(config.enable_write_cache.Val());
  s.enable_read_cache.store(config.enable_read_cache.Val());
  s.enable_dio_read.store(config.enable_dio_read.Val());
  s.file_read_size.store(config.file_read_size.Val());
  s.file_readahead_size.store(config.file_readahead_size.Val());
  s.file_readahead_trigger_size.store(config.file_readahead_trigger_size.Val());
  s.sector_size.store(config.sector_size.load());
  s.space_full_ratio.store(config.space_full_ratio.Val());
  s.inode_full_ratio.store(config.inode_full_ratio.Val());
  s.enable_fast_rpc.store(config.enable_fast_rpc.Val());
  s.enable_rdma_zcopy.store(config.enable_rdma_zcopy.Val());
  // The chunk store and the session file read their own copies: the sweep
  // limit of the directory cache and the direct-read mark of restored files.
  chunks->dir_cache_limit.store(config.dir_cache_limit.Val());
  chunks->enable_dio_read.store(config.enable_dio_read.Val());
}

// The read step of an unaligned migrate write onto an erasure-coded group.
// A chunk that migrates onto the group has no old content there, so what the
// write does not cover is zeros: this is ECAlignRead with a zero source. It
// checks the group's osds and plans, chooses and decodes exactly as the
// write's read step does, but reads nothing (neither the local file nor any
// peer) and holds no socket; its fills complete the head and tail stripes
// with zeros and compute their parity accordingly.
//
// Use, by the migrate write handler's worker thread, as ECAlignRead:
//   ECMigrateAlign ar(params, ctx, file);   // after the chunk file is open
//   if (ZarnErr e = ar.LoadAlignData()) → fail the write with e
//   the same fills in the data loop; ~ECMigrateAlign at the end of the request.
// LoadAlignData fails only with RpcSendFailed (3), for an osd of the group the
// state store does not know or more than m unusable osds (and with the
// argument checks ECAlignRead makes of every write). HandleEIO is the
// inherited static one.
#pragma once

#include "ec/align/ec_align_read.h"

class ECMigrateAlign : public ECAlignRead {
 public:
  // `params` carries the migrate write's osd (the EC group), start index,
  // off, cnt and block size; the group must exist with k >= 1 and m >= 1.
  // `file` is the open session file of the chunk on the master osd; it only
  // names the local osd and is never read.
  ECMigrateAlign(const ECAlignParams& params, NetMessage::RespCtx& ctx, SessionLocalFile* file)
      : ECAlignRead(params, ctx, file, true) {}
};

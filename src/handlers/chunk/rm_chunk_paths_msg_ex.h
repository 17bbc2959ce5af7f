// Server side of the resync's chunk removal (2091): unlinks each listed chunk
// file in the osd directory the bits select, removes the directories that
// emptied, and answers the paths it did not remove. Only storage servers may
// send it, and only paths of the chunk layout (five relative components that
// parse and rebuild to themselves) are touched. None of the maintenance
// road's group steps. One object per request, run by one worker thread.
#pragma once

#include <string>

#include "handlers/chunk/rm_chunk_paths_msg.h"

class RmChunkPathsMsgEx : public RmChunkPathsMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // Whether `path` names a chunk file of the layout: exactly five non-empty
  // relative components with valid ids, which ParseChunkFilePath reads and
  // GetFileChunkPath rebuilds to the same text.
  static bool IsChunkFilePath(const std::string& path);
};

// The tiered chunks in the running daemon: the process-wide chunk cache over
// the App's osd store, maps and path locks (tiering binds those itself), with
// the share push over the storage servers' connections, and the tiering
// commands' hooks into the App. Built with the data objects, before any
// session file needs them; main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

class App;
namespace tiering {
class LocalChunkCache;
struct TieringCmdEnv;
struct TieringIOControl;
}  // namespace tiering

using TieringIOControls = std::map<uint16_t, std::unique_ptr<tiering::TieringIOControl>>;

// `io_controls` is filled once the osds are registered and read at each fetch.
std::unique_ptr<tiering::LocalChunkCache> MakeLocalChunkCache(App& app, const TieringIOControls* io_controls);
// The tiering commands' mgr check and S3 refresh, through the App's gate and
// sync loop (both found at each call).
void BindTieringCmdsToApp(App& app, tiering::TieringCmdEnv* env);

// Bringing an osd directory into service while the daemon runs: a new one
// (the mgr's add command) or one the mgr had marked down (its up command).
// The directory is checked, given its identity files, its id reserved or
// confirmed at the master mgr, opened and locked in the osd store, and a new
// osd announced to the mgr (1131); a refused announcement closes and unlocks
// it again. Runs on the worker of the command and blocks while the mgr is
// asked. Files written before a failure stay in the directory.
#pragma once

#include <cstdint>
#include <string>

class App;

enum class HotPlugType : int {
  kUpOsd = 0,
  kAddOsd = 1,
};

class DiskHotPlugHelper {
 public:
  // True when the osd is in service. Exceptions end it with false and a
  // log line; none leaves.
  static bool StartOsdService(App* app, uint16_t osd, std::string path, HotPlugType type);
  // Collapses runs of "/" and drops a trailing one, in place; refuses an
  // empty or relative path and a directory without a "format" file.
  static bool CheckPathValid(std::string& path);
  // Announces the new osd to the master mgr; "poolid" goes after an accepted
  // announcement.
  static bool RegisterNewOsd(App* app, const std::string& path, uint16_t osd);
};

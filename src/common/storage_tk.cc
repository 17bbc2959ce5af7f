#include "common/storage_tk.h"

#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr unsigned kDefaultMode = 0755;
constexpr mode_t kPermBits = 07777;

// Removes from the directory behind `fd` the permission bits that `mode` does
// not grant; never adds one.
bool NarrowMode(int fd, unsigned mode) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  mode_t cur = st.st_mode & kPermBits;
  mode_t want = cur & static_cast<mode_t>(mode);
  if (want != cur && fchmod(fd, want) != 0) return false;
  return true;
}

int RmVisitor(const char* fpath, const struct stat*, int typeflag, struct FTW*) {
  if (typeflag == FTW_DP || typeflag == FTW_D) return rmdir(fpath);
  return unlink(fpath);
}

}  // namespace

namespace StorageTk {

bool CreatePathOnDisk(const Path& path, bool excludeLastElement, const unsigned* mode) {
  unsigned m = mode ? *mode : kDefaultMode;
  std::string walk = path.IsAbsolute() ? "/" : "";
  size_t n = path.NumElements();
  size_t levels;
  if (excludeLastElement) {
    if (n == 0) return false;  // the empty level is refused by mkdir
    levels = n - 1;
  } else {
    levels = n;
  }
  bool last_existed = false;
  for (size_t i = 0; i < levels; i++) {
    walk += path.Element(i);
    last_existed = false;
    if (mkdir(walk.c_str(), m) != 0) {
      if (errno != EEXIST) return false;
      struct stat st;
      if (stat(walk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      last_existed = true;
    }
    walk += '/';
  }
  if (levels > 0 && last_existed) {
    // The open does not follow a symbolic link, so only a real directory of
    // ours is narrowed; a linked last level is left as it is.
    // Without the trailing '/', which would make the open follow a link.
    walk.pop_back();
    int fd = open(walk.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return true;
      return false;
    }
    bool ok = NarrowMode(fd, m);
    close(fd);
    return ok;
  }
  return true;
}

bool CreatePathOnDisk(int dirFd, const Path& path, bool excludeLastElement, const unsigned* mode) {
  unsigned m = mode ? *mode : kDefaultMode;
  std::string walk = path.IsAbsolute() ? "/" : "";
  size_t n = path.NumElements();
  if (excludeLastElement && n == 0) return false;
  size_t levels = excludeLastElement ? n - 1 : n;
  for (size_t i = 0; i < levels; i++) {
    walk += path.Element(i);
    if (mkdirat(dirFd, walk.c_str(), m) != 0) {
      if (errno != EEXIST) return false;
      int fd = openat(dirFd, walk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = NarrowMode(fd, m);
      close(fd);
      if (!ok) return false;
    }
    walk += '/';
  }
  return true;
}

bool RmDirRec(const std::string& path) { return nftw(path.c_str(), RmVisitor, 10, FTW_DEPTH | FTW_PHYS) == 0; }

bool RenameDirRec(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

std::string GetPathDirname(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  return ::dirname(buf.data());
}

std::string GetPathBasename(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  return ::__xpg_basename(buf.data());
}

struct dirent* ReaddirFilteredEx(DIR* dir, bool skipDots, bool skipReservedIds) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) return nullptr;
    if (skipDots && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)) continue;
    if (skipReservedIds && strcmp(e->d_name, kReservedIdsName) == 0) continue;
    return e;
  }
}

struct dirent* ReaddirFiltered(DIR* dir) {
  return ReaddirFilteredEx(dir, true, true);
}

int ForEachDirName(DIR* dir, const std::function<void(const char* name)>& add) {
  while (struct dirent* e = ReaddirFilteredEx(dir, true, false)) add(e->d_name);
  return errno;
}

ZarnErr ReadDirFiltered(const char* path, std::list<std::string>* names) {
  errno = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return ZarnErr_DontExist;
  int err = ForEachDirName(dir, [names](const char* name) { names->push_back(name); });
  closedir(dir);
  return SysErrToZarnErr(err);
}

std::string DecodeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::pair<bool, Mount> FindMountForPath(const std::string& path, const std::string& mountTablePath) {
  std::ifstream table(mountTablePath);
  if (!table.is_open()) return {false, Mount{}};
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return {false, Mount{}};
  return FindLongestMountedPrefix(resolved, table);
}

std::pair<bool, Mount> FindLongestMountedPrefix(const std::string& path, std::istream& mountTable) {
  if (path.empty() || path[0] != '/') return {false, Mount{}};
  Mount best;
  std::string line;
  while (std::getline(mountTable, line)) {
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    size_t c = line.find(' ', b + 1);
    Mount m;
    m.device = line.substr(0, a);
    m.mountPoint = DecodeMountField(line.substr(a + 1, b - a - 1));
    m.fsType = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    const std::string& mp = m.mountPoint;
    if (mp == path) return {true, m};
    // A prefix counts only at a level boundary, so /data1 never holds /data10.
    if (!mp.empty() && mp.size() < path.size() && path.compare(0, mp.size(), mp) == 0 &&
        (mp.back() == '/' || path[mp.size()] == '/') && mp.size() >= best.mountPoint.size()) {
      best = m;
    }
  }
  if (mountTable.bad() || !mountTable.eof() || best.mountPoint.empty()) return {false, Mount{}};
  return {true, best};
}

}  // namespace StorageTk

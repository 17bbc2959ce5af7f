// A file-system path in normal form (no runs of '/', no trailing '/') with the
// byte positions of its separators, so directory helpers can walk it level by
// level. Plain value, no file-system access; copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Path {
 public:
  Path() = default;
  explicit Path(std::string text);
  ~Path() = default;
  Path(const Path&) = default;
  Path& operator=(const Path&) = default;
  Path(Path&&) = default;
  Path& operator=(Path&&) = default;

  // Re-normalises after a holder replaced pathStr directly.
  void UpdateSlashPositions();
  Path dirname() const;
  // Appends one or more levels. Throws std::invalid_argument for an element
  // that begins with '/' on a non-empty path; request data must be checked
  // before it gets here (StorageTk::ValidateEntryId).
  Path& operator/=(const char* element);
  Path& operator/=(const std::string& element) { return *this /= element.c_str(); }

  bool IsAbsolute() const { return !slashPositions.empty() && slashPositions.front() == 0; }
  bool empty() const { return pathStr.empty(); }
  // The levels: for an absolute path one per
  // separator, for a relative one a leading level more.
  size_t NumElements() const;
  std::string Element(size_t i) const;
  const std::string& str() const { return pathStr; }

  std::string pathStr;
  std::vector<uint64_t> slashPositions;

 private:
  void Normalize();
};

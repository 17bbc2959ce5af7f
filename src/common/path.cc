#include "common/path.h"

#include <stdexcept>

Path::Path(std::string text) : pathStr(std::move(text)) { Normalize(); }

void Path::UpdateSlashPositions() { Normalize(); }

void Path::Normalize() {
  slashPositions.clear();
  std::string& s = pathStr;
  size_t r = 0, w = 0;
  while (r < s.size()) {
    char c = s[r];
    s[w] = c;
    if (c == '/') {
      slashPositions.push_back(w);
      while (r < s.size() && s[r] == '/') r++;
    } else {
      r++;
    }
    w++;
  }
  s.resize(w);
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
    slashPositions.pop_back();
  }
}

Path Path::dirname() const {
  if (slashPositions.empty()) return Path();
  return Path(pathStr.substr(0, slashPositions.back()));
}

Path& Path::operator/=(const char* element) {
  std::string e = element ? element : "";
  if (pathStr.empty()) {
    pathStr = e;
    Normalize();
    return *this;
  }
  if (e.empty()) return *this;
  if (e[0] == '/') {
    throw std::invalid_argument("Can't concatenate absolute path; Base: " + pathStr + " Concatenated path: " + e +
                                ".");
  }
  uint64_t old_len = pathStr.size();
  slashPositions.push_back(old_len);
  for (size_t j = 0; j < e.size(); j++) {
    if (e[j] == '/') slashPositions.push_back(old_len + 1 + j);
  }
  pathStr += '/';
  pathStr += e;
  return *this;
}

size_t Path::NumElements() const {
  if (pathStr.empty()) return 0;
  return IsAbsolute() ? slashPositions.size() : slashPositions.size() + 1;
}

std::string Path::Element(size_t i) const {
  size_t begin, end;
  if (IsAbsolute()) {
    begin = slashPositions[i] + 1;
    end = i + 1 < slashPositions.size() ? slashPositions[i + 1] : pathStr.size();
  } else {
    begin = i == 0 ? 0 : slashPositions[i - 1] + 1;
    end = i < slashPositions.size() ? slashPositions[i] : pathStr.size();
  }
  return pathStr.substr(begin, end - begin);
}

// The list values of the scenario: "a:b:c,d:e:f" rows of numbers, and the
// EC group list "gid:k:m:master:osd/osd/...,...". The strict forms refuse a
// whole value with one bad row (what the control input needs: a bad line
// changes nothing); Rows() skips bad rows, as the start-up keys always did.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_group.h"

namespace standin {

// One decimal number, no sign, no blanks, at most `max`.
inline bool ParseNum(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

inline std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Rows of exactly `width` numbers, each at most `max`; an empty text is no
// rows. False with the bad row in `why`.
inline bool ParseRows(const std::string& text, size_t width, uint64_t max,
                      std::vector<std::vector<uint64_t>>* rows, std::string* why) {
  rows->clear();
  if (text.empty()) return true;
  for (const std::string& item : Split(text, ',')) {
    std::vector<uint64_t> row;
    for (const std::string& field : Split(item, ':')) {
      uint64_t v = 0;
      if (!ParseNum(field, max, &v)) {
        if (why) *why = "bad number '" + field + "' in '" + item + "'";
        return false;
      }
      row.push_back(v);
    }
    if (row.size() != width) {
      if (why)
        *why = "'" + item + "' has " + std::to_string(row.size()) + " fields, not " + std::to_string(width);
      return false;
    }
    rows->push_back(std::move(row));
  }
  return true;
}

// The lenient form: rows of another width or with a bad number are skipped.
inline std::vector<std::vector<uint64_t>> Rows(const std::string& text, size_t width) {
  std::vector<std::vector<uint64_t>> rows;
  if (text.empty()) return rows;
  for (const std::string& item : Split(text, ',')) {
    std::vector<std::vector<uint64_t>> one;
    if (ParseRows(item, width, UINT64_MAX, &one, nullptr)) rows.push_back(one.front());
  }
  return rows;
}

// "gid:k:m:master:o1/o2/...": the record goes out as given (a group that is
// not valid for the EC paths is a scenario the daemon must refuse), only the
// numbers must be numbers of their width.
inline bool ParseECGroups(const std::string& text, std::vector<std::pair<uint16_t, ECGroup>>* groups,
                          std::string* why) {
  groups->clear();
  if (text.empty()) return true;
  for (const std::string& item : Split(text, ',')) {
    std::vector<std::string> f = Split(item, ':');
    uint64_t gid = 0, k = 0, m = 0, master = 0;
    if (f.size() != 5 || !ParseNum(f[0], UINT16_MAX, &gid) || !ParseNum(f[1], UINT16_MAX, &k) ||
        !ParseNum(f[2], UINT16_MAX, &m) || !ParseNum(f[3], UINT16_MAX, &master)) {
      if (why) *why = "'" + item + "' is not gid:k:m:master:osd/osd/...";
      return false;
    }
    ECGroup g;
    g.k = static_cast<uint16_t>(k);
    g.m = static_cast<uint16_t>(m);
    g.master = static_cast<uint16_t>(master);
    if (!f[4].empty()) {
      for (const std::string& o : Split(f[4], '/')) {
        uint64_t osd = 0;
        if (!ParseNum(o, UINT16_MAX, &osd)) {
          if (why) *why = "bad osd '" + o + "' in '" + item + "'";
          return false;
        }
        g.osds.push_back(static_cast<uint16_t>(osd));
      }
    }
    groups->emplace_back(static_cast<uint16_t>(gid), std::move(g));
  }
  return true;
}

// A scripted list of answers: numbers (a leading '-' allowed), "none" (no
// answer at all) or "drop" (no answer, and a TCP connection is closed).
inline bool CheckScript(const std::string& text, std::string* why) {
  if (text.empty()) return true;
  for (const std::string& t : Split(text, ',')) {
    if (t == "none" || t == "drop") continue;
    std::string digits = !t.empty() && t[0] == '-' ? t.substr(1) : t;
    uint64_t v = 0;
    if (!ParseNum(digits, INT32_MAX, &v)) {
      if (why) *why = "bad script entry '" + t + "'";
      return false;
    }
  }
  return true;
}

}  // namespace standin

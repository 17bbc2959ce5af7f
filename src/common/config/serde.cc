#include "common/config/serde.h"

#include <fstream>

namespace serde {
namespace {

const char kBlanks[] = " \n\r\t";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

void FromStr(std::string text, std::map<std::string, std::string>& out, bool raw) {
  std::string key;
  std::string value;
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    key = std::move(text);
  } else {
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  if (!raw) {
    key = Trim(key);
    value = Trim(value);
  }
  out[key] = std::move(value);
}

bool FromFile(const char* path, std::map<std::string, std::string>& out) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    FromStr(line, out, false);
  }
  return true;
}

}  // namespace serde

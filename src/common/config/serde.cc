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

void FromBuf(const char* buf, int len, std::map<std::string, std::string>& out) {
  if (buf == nullptr || len <= 0) return;
  const std::string text(buf, static_cast<size_t>(len));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string key, value;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      key = Trim(line);
    } else {
      value = Trim(line.substr(eq + 1));
      key = Trim(line.substr(0, eq));
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

std::string ToStr(const std::map<std::string, std::string>& in) {
  std::string text;
  for (const auto& [key, value] : in) {
    text += key;
    if (!key.empty() && key.front() != '#') {
      text += '=';
      text += value;
    }
    text += '\n';
  }
  return text;
}

}  // namespace serde

#include "s3/s3_xml.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

namespace s3 {

namespace {

// Collects the text of every element by its path ("Error/Code"), handing
// each finished element to `on_end`.
struct Walker {
  std::vector<std::string> path;
  std::string text;
  std::function<void(const std::string& path, const std::string& text)> on_end;
  std::function<void(const std::string& path)> on_start;

  std::string Joined() const {
    std::string p;
    for (const auto& e : path) {
      if (!p.empty()) p.push_back('/');
      p += e;
    }
    return p;
  }
};

std::string LocalName(const char* name) {
  // Namespaced parsing is off; a prefix "s3:" is dropped all the same.
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

void XMLCALL Start(void* ud, const XML_Char* name, const XML_Char**) {
  auto* w = static_cast<Walker*>(ud);
  w->path.push_back(LocalName(name));
  w->text.clear();
  if (w->on_start) w->on_start(w->Joined());
}

void XMLCALL End(void* ud, const XML_Char*) {
  auto* w = static_cast<Walker*>(ud);
  if (w->on_end) w->on_end(w->Joined(), w->text);
  w->text.clear();
  if (!w->path.empty()) w->path.pop_back();
}

void XMLCALL Chars(void* ud, const XML_Char* s, int len) {
  auto* w = static_cast<Walker*>(ud);
  w->text.append(s, static_cast<size_t>(len));
}

bool Parse(const std::string& body, Walker& w) {
  if (body.empty()) return false;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (p == nullptr) return false;
  XML_SetUserData(p, &w);
  XML_SetElementHandler(p, Start, End);
  XML_SetCharacterDataHandler(p, Chars);
  const bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

}  // namespace

bool S3Xml::ParseError(const std::string& body, std::string* code, std::string* message) {
  bool root_is_error = false;
  Walker w;
  w.on_start = [&](const std::string& p) {
    if (p == "Error") root_is_error = true;
  };
  w.on_end = [&](const std::string& p, const std::string& t) {
    if (p == "Error/Code") *code = t;
    if (p == "Error/Message") *message = t;
  };
  return Parse(body, w) && root_is_error;
}

bool S3Xml::ParseListing(const std::string& body, XmlListing* out) {
  XmlListing l;
  bool root = false;
  Walker w;
  w.on_start = [&](const std::string& p) {
    if (p == "ListBucketResult") root = true;
    if (p == "ListBucketResult/Contents") l.objects.emplace_back();
  };
  w.on_end = [&](const std::string& p, const std::string& t) {
    if (p == "ListBucketResult/NextMarker")
      l.next_marker = t;
    else if (p == "ListBucketResult/IsTruncated")
      l.truncated = (t == "true");
    else if (!l.objects.empty()) {
      auto& o = l.objects.back();
      if (p == "ListBucketResult/Contents/Key")
        o.key = t;
      else if (p == "ListBucketResult/Contents/Size")
        o.size = std::strtoll(t.c_str(), nullptr, 10);
      else if (p == "ListBucketResult/Contents/LastModified")
        o.last_modified = t;
      else if (p == "ListBucketResult/Contents/ETag")
        o.etag = t;
    }
  };
  if (!Parse(body, w) || !root) return false;
  *out = std::move(l);
  return true;
}

bool S3Xml::ParseUploadId(const std::string& body, std::string* upload_id) {
  bool found = false;
  Walker w;
  w.on_end = [&](const std::string& p, const std::string& t) {
    if (p == "InitiateMultipartUploadResult/UploadId" || p == "InitiateMultipartUploadResponse/UploadId") {
      *upload_id = t;
      found = true;
    }
  };
  return Parse(body, w) && found && !upload_id->empty();
}

bool S3Xml::ParseCompletion(const std::string& body, std::string* etag, bool* is_error, std::string* code,
                            std::string* message) {
  bool result = false;
  *is_error = false;
  Walker w;
  w.on_start = [&](const std::string& p) {
    // Stores differ in the root's name.
    if (p == "CompleteMultipartUploadResult" || p == "CompleteMultipartUploadResponse") result = true;
    if (p == "Error") *is_error = true;
  };
  w.on_end = [&](const std::string& p, const std::string& t) {
    if (p == "CompleteMultipartUploadResult/ETag" || p == "CompleteMultipartUploadResponse/ETag") *etag = t;
    if (p == "Error/Code") *code = t;
    if (p == "Error/Message") *message = t;
  };
  return Parse(body, w) && (result || *is_error);
}

int64_t S3Xml::TimeToMs(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  int64_t ms = 0;
  if (end != nullptr) {
    if (*end == '.')
      ms = std::strtoll(std::string(end + 1, std::min<size_t>(3, std::strlen(end + 1))).c_str(), nullptr, 10);
  } else {
    tm = {};
    end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (end == nullptr) return 0;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

}  // namespace s3

// A response sink that keeps what a handler sent, for handler tests.
#pragma once

#include <string>
#include <vector>

#include "net/message/response_sink.h"

struct CaptureSink : ResponseSink {
  void Sendto(const void* buf, size_t len, int, const sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
  }
  std::string ToStr() const override { return "capture"; }
  std::vector<std::string> sent;
};

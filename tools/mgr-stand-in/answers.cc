#include "answers.h"

namespace {

std::vector<void (*)(AnswerTable&)>& Registered() {
  static std::vector<void (*)(AnswerTable&)> list;
  return list;
}

}  // namespace

AnswerRegistrar::AnswerRegistrar(void (*add)(AnswerTable&)) { Registered().push_back(add); }

AnswerTable AnswerTable::BuildAll() {
  AnswerTable t;
  for (auto add : Registered()) add(t);
  return t;
}

std::vector<char> EncodeStandInMsg(const NetMessage& msg) {
  std::vector<char> buf(msg.MeasureMessage());
  Encoder enc = msg.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (enc.Failed()) return {};
  buf.resize(enc.length());
  return buf;
}

#include "answers.h"

namespace {

std::vector<void (*)(AnswerTable&)>& Registered(bool late) {
  static std::vector<void (*)(AnswerTable&)> list;
  static std::vector<void (*)(AnswerTable&)> late_list;
  return late ? late_list : list;
}

}  // namespace

AnswerRegistrar::AnswerRegistrar(void (*add)(AnswerTable&), bool late) { Registered(late).push_back(add); }

AnswerTable AnswerTable::BuildAll() {
  AnswerTable t;
  for (auto add : Registered(false)) add(t);
  for (auto add : Registered(true)) add(t);
  return t;
}

std::vector<char> EncodeStandInMsg(const NetMessage& msg) {
  std::vector<char> buf(msg.MeasureMessage());
  Encoder enc = msg.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (enc.Failed()) return {};
  buf.resize(enc.length());
  return buf;
}

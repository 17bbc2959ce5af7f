// Start-up hook for the answers of the shared catalogue that carry the
// metadata servers' and the mgr's own records (entry, stat, resync, QoS,
// recycle, client access, audit, project id): makes these classes the
// factory's answers for their opcodes. The daemon requests none of them; they
// are here so that one arriving decodes exactly. Called once before the
// factory is used (its tables are then only read).
#pragma once

#include <cstdint>
#include <vector>

class AbstractNetMessageFactory;

void RegisterRecordAnswers(AbstractNetMessageFactory& f);

// The answer opcodes the hook registers.
std::vector<uint16_t> RecordAnswerOpcodes();

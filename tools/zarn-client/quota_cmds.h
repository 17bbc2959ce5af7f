// zarn-client's usage queries: builds the mgr's 2097 or 2125 from key=value
// words, sends it over the stream connection and prints the answer as a
// table. Single-threaded tool.
//
//   quota info    [type=user|group] (id=N | first=A last=B | ids=A/B/...)
//                 [select=all|single|alias] [osd=N] [query=N]
//   quota project id=N ids=P1/P2/... [bits=0x1|0x4|0x8|0x10...] [multiplier=M]
//
// Output: "op=N (Name)", then for 2098 "support=S count=C" and one line
// "id=I type=T size=S inodes=N valid=V" per record; for 2126
// "result=R count=C features=0xF" and one line "project=P used=U local=L
// s3=S mixed=M" per record; "no answer" and exit code 3 when nothing came.
#pragma once

#include <string>
#include <vector>

#include "tools/common/client_conn.h"

int RunQuotaCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words);

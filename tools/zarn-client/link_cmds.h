// zarn-client's bucket-link chunk operation: builds one 2187 from key=value
// words (every field of the request, the header's feature bits and the code
// version), sends it over the stream connection and prints the answer.
// Single-threaded tool.
//
//   link op=N [bucket=B] [bucket2=B] [state=S] [consistency=C] [ons3=0|1]
//        [link=L] [strip=BYTES] [key=K] [etag=E] [s3size=N] [s3off=N]
//        [flag=0|1] [idx=N] [width=N] [fsize=N] [osd=GROUP] [chunk=ID]
//        [owner=N] [parent=ID] [upload=ID] [put_bid=B] [partno=N]
//        [chunks=N] [s3_key=K] [project=P] [block_size=N] [start_index=N]
//        [features=0x4|0x10...] [version=N]
// version=N sets header flag 0x2 and sends N first; without it no code
// version is sent. Output: "op=2188 need_upload=F err=E osd=O parts=C" and
// one line "part=N etag=E" per completed part; "no answer" and exit code 3
// when nothing came, 1 for an answer that does not decode.
#pragma once

#include <string>
#include <vector>

#include "tools/common/client_conn.h"

int RunLinkCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words);

#include "storage/chunk/session.h"

void Session::EncodeForOSD(SessionEncoder& enc, uint16_t osd_id) {
  enc.PutU32(session_id);
  files.EncodeForOSD(enc, osd_id);
}

void Session::DecodeForOSD(SessionDecoder& dec, uint16_t osd_id) {
  session_id = dec.GetU32();
  if (!dec.ok()) return;
  files.DecodeForOSD(dec, osd_id);
}

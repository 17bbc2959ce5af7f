// The master's merge of its group's prepared-write reports of one chunk
// into one decision per write: a write any osd holds as committed is
// redone everywhere, one that every reporting osd holds only as prepared is
// dropped everywhere. The chunk's attributes to restore are those of the
// report with the latest modification time (the first of equals). Plain
// values; one redo work merges on its own thread.
#pragma once

#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"

// Folds one osd's records and file attributes into `redo_ops` and
// `merged`. The result does not depend on the order of the reports, but for
// which of equally recent attributes is kept. A report whose modification
// time is 0 or below never replaces the attributes.
void MergeECRedoStatus(const ECPrepStatusRecordContents& records, const SettableFileAttribs& attribs,
                       ECRedoOpMap& redo_ops, SettableFileAttribs& merged);

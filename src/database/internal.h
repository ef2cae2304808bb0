#pragma once
// The journal's file layout and its LMDB errors; for the journal and its tests.
#include <string>

#include "base/error.h"

namespace database {

// The last sequence number handed out, under the key kPaymentsBucket, so that
// numbers survive the deletion of every record and are never reused.
inline constexpr const char* kSequencesDB = "sequences";
// Beside each record, under the same key: the save time as 8 bytes big-endian
// Unix nanoseconds, then the session id's bytes. Records written by an older
// build have no entry here.
inline constexpr const char* kDetailsDB = "details";

// "what: <LMDB's text for rc>"; IsFatal holds for it when rc is one LMDB cannot
// go on from.
base::Error MdbError(const std::string& what, int rc);

}  // namespace database

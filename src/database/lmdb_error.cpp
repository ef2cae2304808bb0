#include <lmdb.h>

#include "database/internal.h"
#include "database/journal.h"

namespace database {
namespace {

// The cause every fatal LMDB error wraps, so that IsFatal compares identities
// and never reads texts.
const base::Error kFatal = base::NewError("database: fatal LMDB error");

// The environment is broken or the file is not what it should be; retrying
// cannot help, a new process reopening the file may:
//  - MDB_PANIC: a meta page write failed; LMDB refuses every transaction after it.
//  - MDB_CORRUPTED, MDB_PAGE_NOTFOUND: the file's pages are not what LMDB wrote.
//  - MDB_INVALID, MDB_VERSION_MISMATCH: the file or its lock file is not ours.
//  - MDB_BAD_TXN: the journal aborts every transaction after its first error,
//    so a transaction found unusable means the environment turned bad.
// Everything else fails one call and leaves the journal usable: a full map
// (MDB_MAP_FULL), a missing key (MDB_NOTFOUND), limits reached (MDB_TXN_FULL,
// MDB_READERS_FULL), and I/O errors, after which a broken environment answers
// MDB_PANIC to the next transaction. MDB_MAP_RESIZED cannot happen: no other
// process shares the file.
bool FatalCode(int rc) {
  switch (rc) {
    case MDB_PANIC:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_BAD_TXN: return true;
    default: return false;
  }
}

}  // namespace

base::Error MdbError(const std::string& what, int rc) {
  std::string text = what + ": " + mdb_strerror(rc);
  return FatalCode(rc) ? base::WrapError(std::move(text), kFatal) : base::NewError(std::move(text));
}

bool IsFatal(const base::Error& err) { return base::Is(err, kFatal); }

}  // namespace database

#pragma once
// The depth of a gateway's payment journal, read beside the running gateway.
#include <cstdint>
#include <string>

#include "database/reader.h"

namespace testsupport {

// Records in the journal of data directory dir; -1 when it cannot be read.
inline int64_t JournalRecords(const std::string& dir) {
  auto reader = database::Reader::Open(dir);
  auto snapshot = reader ? reader->Read() : base::Fail(reader.error());
  auto depth = snapshot ? snapshot->GetDepth() : base::Fail(snapshot.error());
  return depth ? static_cast<int64_t>(depth->Records) : -1;
}

}  // namespace testsupport

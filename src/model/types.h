#pragma once
// Typed identifiers shared by the records.
#include <cstdint>

namespace model {

// Number of the tariff that applies to a session; 0 means none chosen.
using TariffSelector = uint32_t;
// Number of a client group.
using GroupID = int64_t;
// Number of a client; 0 means no client. Its display text is the decimal number.
using ClientID = uint64_t;

}  // namespace model

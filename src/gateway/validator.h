#pragma once
// The one check every terminal request passes before the gateway looks at it.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/parking.h"
#include "config/service_config.h"
#include "http/message.h"
#include "termex/codec.h"
#include "termex/limits.h"
#include "termex/messages.h"

namespace gateway {

// Checks that req keeps to the configured size limits and is a version 2
// request for this parking from a known partner and terminal, with a terminal
// session, a request time and something to find a session by. Trims ParkingID, PartnerID, TermID, SessionID and CardID
// and upper-cases CardUID in place, each as its check begins, so the handlers work on the normalised values. Returns
// null, the size limit's error or one of termex's validation errors.
base::Error validator(const base::Context& ctx, const config::Config& config, const config::Parking& parking,
                      termex::Request& req);

// The configured limits, the defaults where a setting is 0 or less.
termex::Limits requestLimits(const config::Requests& c);

// Reads terminal requests for the configured parking and partners.
class Validator {
 public:
  // Both documents must outlive the validator.
  Validator(const config::Config& config, const config::Parking& parking) : config_(config), parking_(parking) {}

  // The terminal's request, decoded and checked by validator.
  termex::ParsedRequest Read(const base::Context& ctx, const http::Request& req) const;

 private:
  const config::Config& config_;
  const config::Parking& parking_;
};

// Whether the service configuration lists the partner.
bool isPartnerValid(const config::Config& config, std::string_view partner);

// Whether some entry of the partner lists the terminal.
bool isTerminalValid(const config::Config& config, std::string_view partner, std::string_view terminal);

}  // namespace gateway

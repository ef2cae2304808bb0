/*
 * Decides whether a terminal request goes on, and normalises its identifiers on the way.
 * Validator::Read passes validator to termex::ParseRequest as a callback bound to the two
 * configuration documents. The first failed check ends the run with its own error, so a rejected
 * request may be normalised only in part.
 */
#include "gateway/validator.h"

#include <algorithm>

#include "base/time.h"
#include "clog/clog.h"
#include "model/unicode.h"
#include "termex/errors.h"
#include "termex/limits.h"

namespace gateway {

base::Error validator(const base::Context& ctx, const config::Config& config, const config::Parking& parking,
                      termex::Request& req) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "validator");
  auto reject = [&log](const char* reason, const base::Error& err) {
    log.Error(reason);
    return err;
  };

  // Sizes come first, so the trimming and upper-casing below only work on text within the limits.
  if (base::Error err = termex::CheckLimits(req, requestLimits(config.Requests))) {
    log.Errorf("request too large: %s", err);
    return err;
  }

  // Compared as sent, unlike the identifiers below: "2 " is refused.
  if (req.RecordVersion != "2") return reject("invalid protocol version", termex::ErrInvalidProtocolVersion);

  req.ParkingID = model::TrimUnicodeSpace(req.ParkingID);
  if (req.ParkingID != parking.ID) return reject("invalid parking id", termex::ErrInvalidParkingID);

  req.PartnerID = model::TrimUnicodeSpace(req.PartnerID);
  if (!isPartnerValid(config, req.PartnerID)) return reject("invalid partner id", termex::ErrInvalidPartnerID);

  req.TermID = model::TrimUnicodeSpace(req.TermID);
  // The lookup compares exactly, so both IDs must be trimmed by now.
  if (!isTerminalValid(config, req.PartnerID, req.TermID)) {
    return reject("invalid terminal id", termex::ErrInvalidTerminalID);
  }

  req.SessionID = model::TrimUnicodeSpace(req.SessionID);
  if (req.SessionID.empty()) return reject("invalid partner session id", termex::ErrInvalidPartnerSessionID);

  // Only the check matters: the field stays the text the terminal sent.
  if (auto time = base::Time::ParseRFC3339(req.RequestTime); !time) {
    log.Errorf("can't parse RequestTime: %s", time.error());
    return termex::ErrInvalidRequestTime;
  }

  req.CardID = model::TrimUnicodeSpace(req.CardID);
  req.CardUID = model::TrimUnicodeSpace(model::ToUpperFull(req.CardUID));
  // The car number is normalised by the search itself, so it is taken as sent.
  if (req.CardID.empty() && req.CarNo.empty() && req.CardUID.empty()) {
    return reject("no data to search for a session", termex::ErrNoDataToSearch);
  }

  // With this feature on, CardID or CarNo alone is not enough.
  if (config.Features.CheckCardUID && req.CardUID.empty()) {
    return reject("invalid card uid", termex::ErrInvalidCardUID);
  }
  return nullptr;
}

termex::ParsedRequest Validator::Read(const base::Context& ctx, const http::Request& req) const {
  return termex::ParseRequest(
      ctx, req, [this](const base::Context& c, termex::Request& r) { return validator(c, config_, parking_, r); });
}

termex::Limits requestLimits(const config::Requests& c) {
  termex::Limits limits;
  // Testing for a positive value before the cast also keeps a negative setting from wrapping round
  // to a huge size_t.
  if (c.TextLimit > 0) limits.Text = static_cast<size_t>(c.TextLimit);
  if (c.PaymentsLimit > 0) limits.Payments = static_cast<size_t>(c.PaymentsLimit);
  return limits;
}

bool isPartnerValid(const config::Config& config, std::string_view partner) {
  // Trimming serves the blank test only; the comparison below takes partner as passed, so " A"
  // does not match "A".
  if (model::TrimUnicodeSpace(partner).empty()) return false;
  return std::ranges::any_of(config.Partners, [&](const config::Partner& p) { return p.ID == partner; });
}

bool isTerminalValid(const config::Config& config, std::string_view partner, std::string_view terminal) {
  if (model::TrimUnicodeSpace(partner).empty() || model::TrimUnicodeSpace(terminal).empty()) return false;
  // The same partner may be listed more than once; every entry counts.
  return std::ranges::any_of(config.Partners, [&](const config::Partner& p) {
    // Both must match within one entry: if A lists 1 and B lists 2, A with 2 fails.
    return p.ID == partner && std::ranges::find(p.Terminals, terminal) != p.Terminals.end();
  });
}

}  // namespace gateway

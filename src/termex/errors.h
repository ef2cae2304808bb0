#pragma once
// The protocol's fixed error values; compare them by identity.
#include "base/error.h"

namespace termex {

extern const base::Error ErrBadRequest;               // "bad request"
extern const base::Error ErrInvalidProtocolVersion;   // "invalid protocol version"
extern const base::Error ErrInvalidParkingID;         // "invalid parking id"
extern const base::Error ErrInvalidPartnerID;         // "invalid partner id"
extern const base::Error ErrInvalidTerminalID;        // "invalid terminal id"
extern const base::Error ErrInvalidPartnerSessionID;  // "invalid partner session id"
extern const base::Error ErrInvalidRequestTime;       // "invalid request time"
extern const base::Error ErrNoDataToSearch;           // "no data to search for a session"
extern const base::Error ErrInvalidCardUID;           // "invalid card uid"
extern const base::Error ErrInvalidAnticipatedStopTime;
extern const base::Error ErrInvalidStartTime;
extern const base::Error ErrInvalidStopTime;
extern const base::Error ErrInvalidPlaceID;
extern const base::Error ErrInvalidCardID;
extern const base::Error ErrInvalidCard;
extern const base::Error ErrInvalidSession;
extern const base::Error ErrInvalidStatusSession;
extern const base::Error ErrSessionNotActivated;
extern const base::Error ErrSessionNotUnique;

}  // namespace termex

/*
 * Defines the fixed error values that the header declares, each built once from its message text.
 * Because they are compared by identity, callers must return these very objects: a new error with
 * the same text is a different one. The include matters too, since a namespace-scope const is
 * private to its file unless an extern declaration comes first.
 */
#include "termex/errors.h"

namespace termex {

// ParseRequest answers a wrong method, an undecodable body and a failed validation alike with this
// value, so callers cannot tell them apart.
const base::Error ErrBadRequest = base::NewError("bad request");
const base::Error ErrInvalidProtocolVersion = base::NewError("invalid protocol version");
const base::Error ErrInvalidParkingID = base::NewError("invalid parking id");
const base::Error ErrInvalidPartnerID = base::NewError("invalid partner id");
const base::Error ErrInvalidTerminalID = base::NewError("invalid terminal id");
const base::Error ErrInvalidPartnerSessionID = base::NewError("invalid partner session id");
const base::Error ErrInvalidRequestTime = base::NewError("invalid request time");
const base::Error ErrNoDataToSearch = base::NewError("no data to search for a session");
const base::Error ErrInvalidCardUID = base::NewError("invalid card uid");
const base::Error ErrInvalidAnticipatedStopTime = base::NewError("invalid anticipated stop time");
const base::Error ErrInvalidStartTime = base::NewError("invalid start time");
const base::Error ErrInvalidStopTime = base::NewError("invalid stop time");
const base::Error ErrInvalidPlaceID = base::NewError("invalid place id");
const base::Error ErrInvalidCardID = base::NewError("invalid card id");
const base::Error ErrInvalidCard = base::NewError("invalid card");
const base::Error ErrInvalidSession = base::NewError("invalid session");
const base::Error ErrInvalidStatusSession = base::NewError("invalid status session");
const base::Error ErrSessionNotActivated = base::NewError("session not activated");
const base::Error ErrSessionNotUnique = base::NewError("session not unique");

}  // namespace termex

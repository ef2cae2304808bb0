#pragma once
// The shared error catalogue. Each value is made once and compared
// by identity (err == errors::ErrSessionNotFound), never by its text. Being
// namespace-scope objects they are ready once static initialisation is over;
// do not copy them from other static initialisers.
#include "base/error.h"

namespace errors {

extern const base::Error ErrSessionNotFound;              // "helper: session not found"
extern const base::Error ErrInvalidSession;               // "helper: invalid session"
extern const base::Error ErrInvalidPayment;               // "helper: invalid payment"
extern const base::Error ErrInvalidPaymentUIN;            // "helper: invalid payment UIN"
extern const base::Error ErrDuplicatedPayment;            // "helper: dublicated payment" (sic)
extern const base::Error ErrInvalidDurationPenaltyTime;   // "helper: invalid duration penalty time parameter ..."
extern const base::Error ErrInvalidVirtualStand;          // "helper: invalid virtual stand"
extern const base::Error ErrInvalidPenaltyTariffZone;     // "helper: invalid penalty tariff zone"
extern const base::Error ErrInvalidPenaltyCard;           // "helper: invalid penalty card"
extern const base::Error ErrInvalidParkingConfig;         // "helper: invalid parking config"
extern const base::Error ErrInvalidStorageConnect;        // "helper: invalid storage connect"
extern const base::Error ErrInvalidQueueConnect;          // "helper: invalid queue connect"
extern const base::Error ErrInvalidParkingBusinessLogic;  // "helper: invalid parking business logic configuration"
extern const base::Error ErrWrongURLForLoadData;          // "helper: wrong url for load data"

}  // namespace errors

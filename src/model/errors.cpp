/*
 * Creates the shared error values that the rest of the program refers to through the header. Each
 * one is built by a single NewError call during static initialisation and is constant afterwards.
 */
#include "model/errors.h"

namespace errors {

// A const object at namespace scope is private to its source file by default. The extern
// declarations in the included header give these external linkage, so an error defined here
// without one there could not be linked from elsewhere.
const base::Error ErrSessionNotFound = base::NewError("helper: session not found");
const base::Error ErrInvalidSession = base::NewError("helper: invalid session");
const base::Error ErrInvalidPayment = base::NewError("helper: invalid payment");
const base::Error ErrInvalidPaymentUIN = base::NewError("helper: invalid payment UIN");
const base::Error ErrDuplicatedPayment = base::NewError("helper: dublicated payment");
const base::Error ErrInvalidDurationPenaltyTime =
    base::NewError("helper: invalid duration penalty time parameter in parking business logic");
const base::Error ErrInvalidVirtualStand = base::NewError("helper: invalid virtual stand");
const base::Error ErrInvalidPenaltyTariffZone = base::NewError("helper: invalid penalty tariff zone");
const base::Error ErrInvalidPenaltyCard = base::NewError("helper: invalid penalty card");
const base::Error ErrInvalidParkingConfig = base::NewError("helper: invalid parking config");
const base::Error ErrInvalidStorageConnect = base::NewError("helper: invalid storage connect");
const base::Error ErrInvalidQueueConnect = base::NewError("helper: invalid queue connect");
const base::Error ErrInvalidParkingBusinessLogic =
    base::NewError("helper: invalid parking business logic configuration");
const base::Error ErrWrongURLForLoadData = base::NewError("helper: wrong url for load data");

}  // namespace errors

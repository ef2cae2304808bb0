#pragma once
// The error values of the storage, compared by identity, never by text.
#include "base/error.h"

namespace storage {

extern const base::Error ErrInvalidConfiguration;          // "storage: invalid configuration"
extern const base::Error ErrDataNotFound;                  // "storage: data not found"
extern const base::Error ErrInvalidData;                   // "storage: invalid data"
extern const base::Error ErrInvalidGroupType;              // "storage: invalid group type"
extern const base::Error ErrInvalidCardID;                 // "storage: invalid card id"
extern const base::Error ErrInvalidSessionID;              // "storage: invalid session id"
extern const base::Error ErrInvalidClientID;               // "storage: invalid client ID"
extern const base::Error ErrInvalidClientCard;             // "storage: invalid client card"
extern const base::Error ErrClientAlreadyExists;           // "storage: client already exists"
extern const base::Error ErrClientIdentificatorNotUnique;  // "storage: client identificator not unique"

}  // namespace storage

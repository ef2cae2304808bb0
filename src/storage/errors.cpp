/*
 * Creates the storage error values, each made once here and shared through the extern
 * declarations, because callers compare identity and not text.
 */
#include "storage/errors.h"

namespace storage {

// The language fixes no initialisation order between source files, so a namespace-scope object
// elsewhere should not copy these errors while it is itself being initialised.
const base::Error ErrInvalidConfiguration = base::NewError("storage: invalid configuration");
const base::Error ErrDataNotFound = base::NewError("storage: data not found");
const base::Error ErrInvalidData = base::NewError("storage: invalid data");
const base::Error ErrInvalidGroupType = base::NewError("storage: invalid group type");
const base::Error ErrInvalidCardID = base::NewError("storage: invalid card id");
const base::Error ErrInvalidSessionID = base::NewError("storage: invalid session id");
const base::Error ErrInvalidClientID = base::NewError("storage: invalid client ID");
const base::Error ErrInvalidClientCard = base::NewError("storage: invalid client card");
const base::Error ErrClientAlreadyExists = base::NewError("storage: client already exists");
const base::Error ErrClientIdentificatorNotUnique = base::NewError("storage: client identificator not unique");

}  // namespace storage

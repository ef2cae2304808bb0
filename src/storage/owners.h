#pragma once
// Following a card's or a car's record to the session it names, the same on
// every backend.
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "model/session.h"
#include "storage/errors.h"
#include "storage/storage.h"

namespace storage {

// The session that owner (a card or a car) names; ErrDataNotFound when it
// names none. A failed read of owner passes through.
template <class Owner>
base::Result<std::shared_ptr<model::Session>> SessionOf(Storager& store, const base::Context& ctx,
                                                        const base::Result<std::shared_ptr<Owner>>& owner) {
  if (!owner) return base::Fail(owner.error());
  if ((*owner)->Session.empty()) return base::Fail(ErrDataNotFound);
  return store.GetSession(ctx, (*owner)->Session);
}

}  // namespace storage

#pragma once
// NewStorage opens the shared storage named by a URL; the scheme picks the
// backend ("etcd://h1:2379,h2:2379?request_timeout=3s").
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace connector {

base::Result<std::shared_ptr<storage::Storager>> NewStorage(const base::Context& ctx, std::string_view url);

}  // namespace connector

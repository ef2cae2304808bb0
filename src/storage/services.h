#pragma once
// The choice among the registered services every backend makes after reading
// their records.
#include <memory>
#include <vector>

#include "base/error.h"
#include "model/service.h"

namespace storage {

using Services = std::vector<std::shared_ptr<model::Service>>;

// The services of that type; storage::ErrDataNotFound when none is. A failed
// read passes through.
base::Result<Services> ServicesOfType(base::Result<Services> services, model::ServiceType type);
// The active and available ones; storage::ErrDataNotFound when none is.
base::Result<Services> ActiveServices(base::Result<Services> services);
// One of them, each as likely as the others.
base::Result<std::shared_ptr<model::Service>> PickService(base::Result<Services> services);

}  // namespace storage

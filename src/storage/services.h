#pragma once
// The choice among the registered services every backend makes after reading
// their records.
#include <atomic>
#include <cstdint>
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

// How our own registry record stands, as the backend's registry worker last
// found it; read by other threads at any time.
class RecordState {
 public:
  // The record was written with a fresh lifetime.
  void Written() { written_ = true; }
  // Its lifetime could not be renewed: the record may be gone.
  void RenewalFailed() {
    written_ = false;
    ++failures_;
  }
  bool IsWritten() const { return written_; }
  int64_t Failures() const { return failures_; }

 private:
  std::atomic<bool> written_ = false;
  std::atomic<int64_t> failures_ = 0;
};

}  // namespace storage

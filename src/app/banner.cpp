#include "app/banner.h"

#include "clog/clog.h"

namespace app {

// Set by the build from the checkout it compiles.
const std::string_view COMMIT = TELLORA_COMMIT;
const std::string_view REPO = TELLORA_REPO;

void logBanner(const base::Context& ctx) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "main");
  log.Infof("Quendal tellora v.%s", VERSION);
  log.Infof("Repo:%s Commit:%s", REPO, COMMIT);
}

}  // namespace app

#pragma once
// What this build is: its release, source revision and repository.
#include <string_view>

#include "base/context.h"

namespace app {

inline constexpr std::string_view VERSION = "1.8.4";
extern const std::string_view COMMIT;
extern const std::string_view REPO;

// The first lines of every run.
void logBanner(const base::Context& ctx);

}  // namespace app

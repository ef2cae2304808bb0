// The tellora payment gateway.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "clog/clog.h"
#include "gateway/banner.h"
#include "gateway/options.h"

int main(int argc, char** argv) {
  const base::Context ctx = base::Background();
  // Everything before the configuration is read gets written.
  clog::SetDefaultLevel(clog::Level::Trace);
  gateway::logBanner(ctx);

  const std::vector<std::string> args(argv, argv + argc);
  auto flags = gateway::ParseCommandLine(args);
  if (!flags) {
    std::fputs(flags.error().text.c_str(), stderr);
    return flags.error().status;
  }
  gateway::logFlags(ctx, *flags);
  return 0;
}

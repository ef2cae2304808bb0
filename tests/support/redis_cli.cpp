/*
 * Runs redis-cli as a child process and translates storage keys into the form they have in Redis.
 */
#include "support/redis_cli.h"

#include <algorithm>
#include <cstdlib>

namespace testsupport {

std::string RedisAddressFromEnv() {
  const char* address = std::getenv("TELLORA_REDIS_ADDR");
  return address ? address : "";
}

CommandResult RedisCli(const std::string& address, const std::vector<std::string>& args) {
  const size_t colon = address.rfind(':');
  std::vector<std::string> argv = {
      "redis-cli", "--raw", "-h", address.substr(0, colon), "-p", address.substr(colon + 1)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::string RedisForm(std::string_view logical) {
  std::string key(logical);
  std::ranges::replace(key, '/', ':');
  // "/a/b" has become ":a:b" here and ends as "a:b".
  if (key.starts_with(':')) key.erase(0, 1);
  return key;
}

}  // namespace testsupport

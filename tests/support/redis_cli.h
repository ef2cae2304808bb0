#pragma once
// redis-cli against a test server, and the Redis form of the storage's keys.
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The Redis server named by env TELLORA_REDIS_ADDR ("host:port"), or "".
std::string RedisAddressFromEnv();

// Runs redis-cli against address ("host:port") with args; its raw output.
CommandResult RedisCli(const std::string& address, const std::vector<std::string>& args);

// A logical key in Redis's form: every "/" a ":", one leading ":" dropped.
std::string RedisForm(std::string_view logical);

}  // namespace testsupport

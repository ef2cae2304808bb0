/*
 * Runs a private redis-server whose port is chosen at construction, so Address is known before
 * Start. The destructor stops the process before removing the directory it works and logs in.
 */
#include "support/redis_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/redis_cli.h"

namespace testsupport {

using namespace std::chrono_literals;

RedisServer::RedisServer() : dir_(MakeTempDir("tellora-redis")), address_("127.0.0.1:" + std::to_string(FreePort())) {}

RedisServer::~RedisServer() {
  Stop();
  RemoveAll(dir_);
}

base::Error RedisServer::Start() {
  const std::string port = address_.substr(address_.rfind(':') + 1);
  auto started = Process::Start({"redis-server", "--bind", "127.0.0.1", "--port", port, "--dir", dir_, "--save", "",
                                 "--appendonly", "no", "--notify-keyspace-events", "KEA"},
                                dir_ + "/redis.log");
  if (!started) return started.error();
  // Kept before the wait, so that Stop and the destructor still reach a server that never
  // answered.
  process_ = std::move(*started);
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (RedisCli(address_, {"PING"}).output.starts_with("PONG")) return nullptr;
  }
  return base::NewError("redis-server on " + address_ + " did not answer PING");
}

void RedisServer::Stop() { process_.Stop(); }

std::string RedisServer::LogTail() const {
  std::ifstream in(dir_ + "/redis.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // The size test keeps the unsigned subtraction from wrapping: 10000 bytes start at 6000, 300
  // bytes come whole, and an unreadable log gives "".
  return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace testsupport

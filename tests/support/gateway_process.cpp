/*
 * Runs the gateway binary against real storage and observes it from outside, through its log file,
 * its registry record and HTTP requests made with curl. Seed writes the configuration under keys
 * derived from a per-run id, Start launches the binary on those keys, and the Wait methods poll
 * until an effect shows. Storage access goes to Redis when the peers name one and to etcd
 * otherwise. Seed has to come before Start, and the destructor stops the process before it clears
 * up.
 */
#include "support/gateway_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/etcd_server.h"
#include "support/redis_cli.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yields "", so the log can be polled before it exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls condition every step until it holds or patience runs out.
template <class F>
bool poll(F condition, std::chrono::milliseconds step, std::chrono::seconds patience = kGatewayPatience) {
  // The deadline is checked between attempts, so a slow condition can overrun it; a patience of
  // zero never asks the condition.
  for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

}  // namespace

// The process id keeps parallel runs apart: name "a" in process 42 gives id "it-a-42" and keys
// under "/tests/gateway-binary/it-a-42/". The keys are built from id_, so id_ must stay declared
// before them.
GatewayProcess::GatewayProcess(std::string binary, GatewayPeers peers, const std::string& name)
    : binary_(std::move(binary)),
      peers_(std::move(peers)),
      id_("it-" + name + "-" + std::to_string(getpid())),
      service_key_("/tests/gateway-binary/" + id_ + "/service.yml"),
      parking_key_("/tests/gateway-binary/" + id_ + "/parking.yml"),
      dir_(MakeTempDir("tellora-gateway")),
      port_(FreePort()) {}

GatewayProcess::~GatewayProcess() {
  process_.Stop();
  if (!peers_.redis.empty()) {
    RedisCli(peers_.redis, {"DEL", RedisForm(service_key_), RedisForm(parking_key_)});
  } else {
    // The closing slash limits the prefix to this run; without it, "it-a-4" would also delete the
    // keys of "it-a-42".
    Etcdctl(peers_.etcd, {"del", "--prefix", "/tests/gateway-binary/" + id_ + "/"});
  }
  RemoveAll(dir_);
}

void GatewayProcess::Seed(const GatewayConfigLines& extra) {
  // Kept so that ChangeParking writes the same extra lines again and changes only the id.
  parking_extra_ = extra.parking;
  put("/store/version", "4");
  put(service_key_, "id: " + id_ +
                        "\n"
                        "device: 7\n"
                        "parking_config_url: storage://" +
                        parking_key_ +
                        "\n"
                        "partners:\n"
                        "  - id: P1\n"
                        "    terminals: [T1]\n" +
                        extra.service);
  writeParking("IT-PARKING");
}

void GatewayProcess::ChangeParking(const std::string& parking_id) { writeParking(parking_id); }

void GatewayProcess::writeParking(const std::string& parking_id) {
  put(parking_key_, "id: " + parking_id + "\nqueue: " + peers_.nats + "\n" + parking_extra_);
}

void GatewayProcess::Start(const std::string& storage_url) {
  auto process = Process::Start(
      {binary_, "-config", "storage://" + service_key_, "-storage", storage_url, "-port", std::to_string(port_),
       "-advertise-address", "127.0.0.1:" + std::to_string(port_), "-path", data_path_.empty() ? dir_ : data_path_},
      dir_ + "/tellora.log");
  // A failed ASSERT returns from this method only; the caller runs on, and process_ keeps its
  // earlier value.
  ASSERT_TRUE(process.has_value()) << base::ErrorText(process.error());
  process_ = std::move(*process);
}

void GatewayProcess::Start() {
  Start(peers_.redis.empty() ? "etcd://" + JoinEndpoints(peers_.etcd) : "redis://" + peers_.redis);
}

bool GatewayProcess::WaitForLog(const std::string& text, size_t count, std::chrono::seconds patience) const {
  return poll([&] { return LogCount(text) >= count; }, 100ms, patience);
}

bool GatewayProcess::WaitUntilServing(std::chrono::seconds patience) const {
  return poll(
      [&] {
        // Get appends a line break and the status to the body, so the ending "\n200" matches
        // whatever the body holds. While the port refuses connections, curl exits non-zero and
        // polling goes on.
        const CommandResult r = Get("/health");
        return r.exit_code == 0 && r.output.ends_with("\n200");
      },
      100ms, patience);
}

std::string GatewayProcess::Log() const { return readFile(dir_ + "/tellora.log"); }

size_t GatewayProcess::LogPosition(const std::string& text) const { return Log().find(text); }

size_t GatewayProcess::LogCount(const std::string& text) const {
  const std::string log = Log();
  size_t count = 0;
  // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text must not be empty,
  // since its length moves the search on.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

std::string GatewayProcess::Registry() const {
  const std::string key = "/services/runtime/" + id_;
  CommandResult r = peers_.redis.empty() ? Etcdctl(peers_.etcd, {"get", key, "--print-value-only"})
                                         : RedisCli(peers_.redis, {"GET", RedisForm(key)});
  // A failed command also gives "", so WaitForRegistry simply tries again.
  return r.exit_code == 0 ? r.output : "";
}

bool GatewayProcess::WaitForRegistry(const std::string& text) const {
  return poll([&] { return Registry().find(text) != std::string::npos; }, 200ms);
}

std::string GatewayProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

CommandResult GatewayProcess::Get(const std::string& path) const {
  return RunCommand({"curl", "-sS", "-w", "\n%{http_code}", url(path)});
}

HTTPAnswer GatewayProcess::Post(const std::string& path, const std::string& body) const {
  // The body goes through a file: curl sends it byte for byte, whatever its encoding.
  const std::string file = dir_ + "/request-body";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
  CommandResult r =
      RunCommand({"curl", "-sS", "-i", "-H", "Content-Type: application/xml", "--data-binary", "@" + file, url(path)});
  HTTPAnswer answer;
  // A long body makes curl ask for an interim "100 Continue" first; the answer follows it.
  size_t start = 0;
  size_t end = r.output.find("\r\n\r\n");
  // Each pass skips one interim header block; the 13 characters compared are the length of
  // "HTTP/1.1 100 ".
  while (end != std::string::npos && r.output.compare(start, 13, "HTTP/1.1 100 ") == 0) {
    start = end + 4;
    end = r.output.find("\r\n\r\n", start);
  }
  if (r.exit_code != 0 || end == std::string::npos) {
    answer.error = r.output;
    return answer;
  }
  // Adding 2 keeps the line break of the last header; the body starts after all 4 characters of
  // the separator.
  answer.headers = r.output.substr(start, end + 2 - start);
  answer.body = r.output.substr(end + 4);
  // Reads the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
  std::istringstream(answer.headers.substr(answer.headers.find(' ') + 1)) >> answer.status;
  return answer;
}

void GatewayProcess::put(const std::string& key, const std::string& value) {
  CommandResult r = peers_.redis.empty() ? Etcdctl(peers_.etcd, {"put", key, value})
                                         : RedisCli(peers_.redis, {"SET", RedisForm(key), value});
  // Leaves only put on failure, so Seed still goes on to its next write.
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

GatewayPeers GatewayPeersFromEnv() {
  GatewayPeers peers;
  peers.etcd = EtcdEndpointsFromEnv();
  if (const char* nats = std::getenv("TELLORA_NATS_URL")) peers.nats = nats;
  return peers;
}

void GatewayTest::SetUp() {
  peers = GatewayPeersFromEnv();
  // Both servers are required here; the skip and the failure each return from SetUp, and
  // googletest then does not run the test body.
  if (peers.etcd.empty() || peers.nats.empty()) {
    if (AllowSkip()) GTEST_SKIP() << "TELLORA_ETCD_ENDPOINTS or TELLORA_NATS_URL not set";
    FAIL() << "TELLORA_ETCD_ENDPOINTS and TELLORA_NATS_URL must name the test servers";
  }
}

}  // namespace testsupport

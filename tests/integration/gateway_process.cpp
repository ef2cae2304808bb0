/*
 * Drives one run of the gateway binary from outside: configuration goes into etcd through Etcdctl,
 * requests go through curl, and progress is read from the log file and the registry record. The
 * constructor only derives names, a directory and a port, and Seed writes the service document
 * that Start names on the command line, so Seed comes first. The waiting methods poll, reading the
 * log or the record afresh on each attempt. The destructor stops the process and then clears its
 * keys and directory.
 */
#include "integration/gateway_process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/etcd_server.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives "", so polling the log before it exists just finds no match.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls check every interval until it holds or patience runs out.
template <class F>
bool poll(F check, std::chrono::milliseconds interval, std::chrono::seconds patience) {
  // The deadline is tested only before a check: a sleep that crosses it ends the poll without
  // another look.
  for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

}  // namespace

Gateway::Gateway(const Peers& peers, const std::string& name)
    : peers_(peers),
      id_("it-" + name + "-" + std::to_string(getpid())),
      service_key_("/tests/gateway-binary/" + id_ + "/service.yml"),
      parking_key_("/tests/gateway-binary/" + id_ + "/parking.yml"),
      dir_(MakeTempDir("tellora-gateway")),
      port_(FreePort()) {}

// The process stops before its keys and directory go. The prefix ends in "/" because without it
// deleting "it-a-12" would also take "it-a-123".
Gateway::~Gateway() {
  process_.Stop();
  Etcdctl(peers_.etcd, {"del", "--prefix", "/tests/gateway-binary/" + id_ + "/"});
  RemoveAll(dir_);
}

// service_lines follow the partners list from column zero, so they form top-level keys and bring
// their own line ends.
void Gateway::Seed(const std::string& service_lines) {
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
                        service_lines);
  ChangeParking("IT-PARKING");
}

void Gateway::ChangeParking(const std::string& parking_id) {
  put(parking_key_, "id: " + parking_id + "\nqueue: " + peers_.nats + "\n");
}

void Gateway::Start(const std::string& storage_url) {
  auto process = Process::Start({TELLORA_BINARY, "-config", "storage://" + service_key_, "-storage", storage_url,
                                 "-port", std::to_string(port_), "-advertise-address",
                                 "127.0.0.1:" + std::to_string(port_), "-path", dir_},
                                dir_ + "/tellora.log");
  // A fatal assertion returns from this method only; the calling test goes on with process_
  // unchanged.
  ASSERT_TRUE(process.has_value()) << base::ErrorText(process.error());
  process_ = std::move(*process);
}

void Gateway::Start() { Start("etcd://" + JoinEndpoints(peers_.etcd)); }

bool Gateway::WaitForLog(const std::string& text, std::chrono::seconds patience) const {
  return poll([&] { return Log().find(text) != std::string::npos; }, 100ms, patience);
}

std::string Gateway::Log() const { return readFile(dir_ + "/tellora.log"); }

std::string Gateway::Registry() const {
  CommandResult r = Etcdctl(peers_.etcd, {"get", "/services/runtime/" + id_, "--print-value-only"});
  // A failed etcdctl call reads as no record, so WaitForRegistry keeps trying.
  return r.exit_code == 0 ? r.output : "";
}

bool Gateway::WaitForRegistry(const std::string& text) const {
  return poll([&] { return Registry().find(text) != std::string::npos; }, 200ms, kGatewayPatience);
}

std::string Gateway::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

CommandResult Gateway::Get(const std::string& path) const {
  return RunCommand({"curl", "-sS", "-w", "\n%{http_code}", url(path)});
}

HTTPAnswer Gateway::Post(const std::string& path, const std::string& body) const {
  CommandResult r = RunCommand(
      {"curl", "-sS", "-i", "-H", "Content-Type: application/xml", "--data-binary", body, url(path)});
  HTTPAnswer answer;
  const size_t end = r.output.find("\r\n\r\n");
  if (r.exit_code != 0 || end == std::string::npos) {
    answer.error = r.output;
    return answer;
  }
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" end is 21: headers keep the line end after "A: b",
  // body is "hi", and status is the number after the first space, 200.
  answer.headers = r.output.substr(0, end + 2);
  answer.body = r.output.substr(end + 4);
  std::istringstream(answer.headers.substr(answer.headers.find(' ') + 1)) >> answer.status;
  return answer;
}

void Gateway::put(const std::string& key, const std::string& value) {
  CommandResult r = Etcdctl(peers_.etcd, {"put", key, value});
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace testsupport

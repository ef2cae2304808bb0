// Request identifiers in the layout of the xid library: 4-byte big-endian Unix
// seconds, 3-byte machine id, 2-byte process id, 3-byte counter, written as 20
// characters of lower-case base32hex.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "clog/clog.h"
#include "clog/internal.h"

namespace clog {

namespace {

// FNV-1a: any stable spread of the machine's identity will do here.
uint64_t Hash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::array<uint8_t, 3> MachineID() {
  std::string identity;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, identity) && !identity.empty()) break;
    identity.clear();
  }
  if (identity.empty()) {
    if (auto host = internal::Hostname()) identity = *host;
  }
  uint64_t h;
  if (identity.empty()) {
    h = std::random_device{}();
  } else {
    h = Hash(identity);
  }
  return {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
}

struct IDSource {
  std::array<uint8_t, 3> machine = MachineID();
  uint16_t pid = static_cast<uint16_t>(getpid());  // read once, as xid does: a syscall per request adds up
  std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
};

IDSource& Source() {
  static IDSource source;
  return source;
}

}  // namespace

namespace internal {

std::string EncodeRequestID(const std::array<uint8_t, 12>& id) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t b : id) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  // 96 bits leave one bit, written as the top bit of the last character.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace internal

std::string NewRequestID() {
  IDSource& source = Source();
  const auto seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const uint16_t pid = source.pid;
  const uint32_t counter = source.counter.fetch_add(1, std::memory_order_relaxed);
  const std::array<uint8_t, 12> id = {
      static_cast<uint8_t>(seconds >> 24),
      static_cast<uint8_t>(seconds >> 16),
      static_cast<uint8_t>(seconds >> 8),
      static_cast<uint8_t>(seconds),
      source.machine[0],
      source.machine[1],
      source.machine[2],
      static_cast<uint8_t>(pid >> 8),
      static_cast<uint8_t>(pid),
      static_cast<uint8_t>(counter >> 16),
      static_cast<uint8_t>(counter >> 8),
      static_cast<uint8_t>(counter),
  };
  return internal::EncodeRequestID(id);
}

}  // namespace clog

/*
 * Samples the kernel's figures for this process on each Collect and turns them into Prometheus
 * families, keeping nothing between calls. A reader that cannot get its figure returns nothing,
 * and Collect then leaves out the metrics resting on it, so a scrape may carry fewer families. The
 * start time needs two sources, the process's own ticks and the machine's boot time.
 */
#include "gateway/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace gateway {
namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces.
struct Stat {
  double cpu_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  // Counted in clock ticks from boot, not in Unix time; Collect adds the boot time.
  double start_ticks = 0;
};

std::optional<Stat> readStat() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The last parenthesis is the one that counts, since the command name may contain some itself:
  // in "7 (a) b) S 1" the fields start at S.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so field n of the stat line is fields[n - 3]:
  // utime, 14, is fields[11] and rss, 24, is fields[21].
  std::istringstream in(line.substr(name_end + 2));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
  // Counted from field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  Stat stat;
  // User and system time are both in ticks: 150 and 50 at 100 ticks a second give 2 seconds.
  stat.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  stat.start_ticks = std::stod(fields[19]);
  stat.virtual_bytes = std::stod(fields[20]);
  // The kernel gives rss in pages, unlike vsize, which is in bytes already.
  stat.resident_bytes = std::stod(fields[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return stat;
}

// The boot time in Unix seconds, from /proc/stat.
std::optional<double> bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string key; file >> key;) {
    if (key == "btime") {
      double seconds = 0;
      if (file >> seconds) return seconds;
      return std::nullopt;
    }
    // Drops the rest of the line, so that the next key read is the first word of a line and not
    // one of this line's numbers.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

double openFiles() {
  std::error_code ec;
  double count = 0;
  // The error code overloads keep a failure from throwing: the loop ends with the count so far, 0
  // when the directory cannot be opened.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric metric;
  // The value must sit in the member that matches the type; whatever is not a counter goes out as
  // a gauge.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  if (std::optional<Stat> stat = readStat()) {
    families.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpu_seconds));
    families.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                              stat->resident_bytes));
    families.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                              stat->virtual_bytes));
    if (std::optional<double> boot = bootTime()) {
      // With a boot time of 1000, 250 start ticks and 100 ticks a second, the process started at
      // 1002.5.
      families.push_back(family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge,
                                *boot + stat->start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK))));
    }
  }
  families.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFiles()));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                              static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace gateway

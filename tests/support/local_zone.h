#pragma once
// Sets the process's local zone (TZ) while it lives; the zone before comes back after.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testsupport {

class LocalZone {
 public:
  // tz is a POSIX TZ text such as "MSK-3" (three hours east of UTC).
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testsupport

/*
 * Feeds an exposition to promtool through a temporary file and turns its exit code and output into
 * test results.
 */
#include "support/promtool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace testsupport {

void ExpectPromtoolAccepts(const std::string& exposition) {
  static int files = 0;
  // The pid and the counter keep names apart between test processes and between calls.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("exposition-" + std::to_string(getpid()) + "-" + std::to_string(++files));
  // The unnamed stream closes at the end of this statement, so the text is on file before promtool
  // reads it.
  std::ofstream(file) << exposition;
  const CommandResult r = RunCommand({"sh", "-c", "promtool check metrics < " + file.string()});
  std::filesystem::remove(file);
  if (r.exit_code == 127) {
    if (AllowSkip()) GTEST_SKIP() << "promtool not installed";
    FAIL() << "promtool not installed (package prometheus); TELLORA_ALLOW_SKIP=1 skips";
  }
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

}  // namespace testsupport

#pragma once
// The Prometheus linter on a scraped exposition.
#include <string>

namespace testsupport {

// Expects "promtool check metrics" to accept exposition without a word. When
// promtool is not installed the test fails, or with TELLORA_ALLOW_SKIP=1 is
// skipped; call it last in a test.
void ExpectPromtoolAccepts(const std::string& exposition);

}  // namespace testsupport

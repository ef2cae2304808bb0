// Feeds arbitrary bytes to the record decoder, as the cache reads storage
// values: a session, a card, a client and the lists of tasks, tariff zones and
// groups, each from the same input. Besides crashes and sanitizer reports: a
// record that decodes must encode, and its text must read back and encode to
// the same text, or a record read, changed and stored again would be lost.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json.h"
#include "model/model.h"

namespace {

template <class T>
void Check(std::string_view name, std::string_view input) {
  auto record = json::Unmarshal<T>(input);
  if (!record) return;
  auto text = json::Marshal(*record);
  if (!text) fuzz::Broken("record_fuzz", base::Format("%s decodes but does not encode: %s", name, text.error()));
  fuzz::CheckReadsBack<T>("record_fuzz", name, *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  Check<model::Session>("session", input);
  Check<model::Card>("card", input);
  Check<model::Client>("client", input);
  Check<std::vector<model::Task>>("tasks", input);
  Check<std::vector<model::TariffZone>>("tariff zones", input);
  Check<std::vector<model::Group>>("groups", input);
  return 0;
}

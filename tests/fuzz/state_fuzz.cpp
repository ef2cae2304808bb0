// Feeds arbitrary bytes to both decoders of a pay station's state report, XML
// and JSON. Besides crashes and sanitizer reports: the relay publishes the
// decoded state as JSON, so a state that encodes must read back, and once read
// encode to the same text: what goes out on the queue is whole to its readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "json/json.h"
#include "state/state.h"

namespace {

void CheckPublishable(const char* form, const state::Message& message) {
  auto first = json::Marshal(message.State);
  if (!first) return;  // the relay answers 400: nothing is published
  // A report may carry bytes that are not UTF-8: the encoder writes each as
  // \ufffd, which reads back as U+FFFD and is then written as itself. So the
  // text is compared from what a reader of the first one would publish.
  auto read = json::Unmarshal<state::Parkomat>(*first);
  if (!read) {
    fuzz::Broken("state_fuzz",
                 base::Format("%s: published state %q does not read back: %s", form, *first, read.error()->Message()));
  }
  auto text = json::Marshal(*read);
  if (!text) fuzz::Broken("state_fuzz", base::Format("%s: state read from %q does not encode", form, *first));
  fuzz::CheckReadsBack<state::Parkomat>("state_fuzz", std::string(form) + " state", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  if (auto message = state::DecodeXML(body)) CheckPublishable("xml", *message);
  if (auto message = state::DecodeJSON(body)) CheckPublishable("json", *message);
  return 0;
}

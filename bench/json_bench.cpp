// JSON encoding and decoding of a typical session, beside simdjson's plain
// On-Demand walk over the same bytes in the same run (the baseline).
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"
#include "model/session.h"

namespace {

namespace od = simdjson::ondemand;

// A fixed date keeps the sample the same from run to run; nanos is the fraction of a second, so
// 350000000 means 0.35 s.
base::Time At(int hour, int minute, int second, int nanos = 0) {
  return base::Time::FromCivil(2024, 3, 1, hour, minute, second, nanos, 3 * 3600);
}

// Three payments, one addition, two zone events, a payload.
model::Session TypicalSession() {
  model::Session s;
  s.ID = "7f9c2ba4-e88f-4f6a-9d2b-1c0e5a3b8d41";
  s.Status = model::SessionStatus::Active;
  s.Client = 1048576;
  s.Card = model::Card{.ID = "000123456789",
                       .UID = "04A1B2C3D4E5F6",
                       .Type = model::CardType::ParkingCard,
                       .Specification = "mifare classic 1k",
                       .Status = model::CardStatus::Active,
                       .Session = s.ID,
                       .LastUsage = At(9, 15, 2, 350000000)};
  s.Car = model::Car{.Number = "A123BC77",
                     .Session = s.ID,
                     .Photos = {},
                     .Status = model::CarStatus::OnParking,
                     .Type = model::CarType::Auto};
  s.Start = At(9, 15, 2, 350000000);
  s.Stop = At(12, 40, 11);
  s.AnticipatedStopTime = At(12, 55, 11);
  s.LastChanged = At(12, 40, 12, 125000000);
  s.TariffSelector = 2;
  // Gives amounts 15000, 30000 and 45000 at 12:31, 12:32 and 12:33; only the second is by credit
  // card and only the third is full.
  for (int i = 1; i <= 3; ++i) {
    model::Payment p;
    p.Session = s.ID;
    p.Type = model::PaymentType::Parkomat;
    p.Method = i == 2 ? model::PaymentMethod::CreditCard : model::PaymentMethod::Cash;
    p.Full = i == 3;
    p.UIN = "pay-2024030112" + std::to_string(i) + "-kiosk-17";
    p.ExternalUIN = "ext-" + std::to_string(9000 + i);
    p.Amount = 15000 * i;
    p.Date = At(12, 30 + i, 0);
    p.DateReceiving = At(12, 30 + i, 0, 480000000);
    p.Device = 17;
    p.Terminal = "kiosk-17";
    p.TerminalSession = "ts-" + std::to_string(400 + i);
    s.Payments.push_back(p);
  }
  s.Additions.push_back(model::Addition{.Session = s.ID,
                                        .UIN = "add-1",
                                        .Type = model::AdditionType::LostCard,
                                        .Name = "Lost card",
                                        .Description = "ticket lost, replaced at the cash desk",
                                        .Terminal = "desk-1",
                                        .TerminalSession = "ts-399",
                                        .Amount = 50000,
                                        .Full = false,
                                        .ExpiredAt = base::Time(),
                                        .Date = At(12, 20, 0),
                                        .Optional = false,
                                        .ServiceData = ""});
  s.Zones.push_back(model::SessionZoneEvent{.Type = model::ZoneEventType::EntryTariffZone,
                                            .Message = "",
                                            .Time = At(9, 15, 3),
                                            .Device = 3,
                                            .Zone = "Z1",
                                            .VirtualZone = "V1"});
  s.Zones.push_back(model::SessionZoneEvent{.Type = model::ZoneEventType::ExitTariffZone,
                                            .Message = "",
                                            .Time = At(12, 39, 50),
                                            .Device = 4,
                                            .Zone = "Z1",
                                            .VirtualZone = "V1"});
  s.Groups = {3};
  s.Payload["recognition"] = json::RawJSON(
      R"({"plate":"A123BC77","confidence":0.97,"camera":"entry-1","alternatives":["A123BC7","A128BC77"]})");
  return s;
}

// Encoded once, on the first call, so the decoder and the baseline read identical bytes.
const std::string& TypicalJSON() {
  static const std::string text = *json::Marshal(TypicalSession());
  return text;
}

void BM_EncodeSession(benchmark::State& state) {
  // Built before the loop, so only the encoding is timed.
  const model::Session s = TypicalSession();
  for (auto _ : state) {
    auto text = json::Marshal(s);
    benchmark::DoNotOptimize(text);
  }
  // The text is the encoding of an equal session, so its length stands for the bytes written per
  // iteration. It is fetched after the loop, which keeps a first-time encoding out of the timing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TypicalJSON().size());
}
BENCHMARK(BM_EncodeSession);

void BM_DecodeSession(benchmark::State& state) {
  const std::string& text = TypicalJSON();
  for (auto _ : state) {
    // The session is created and destroyed within the iteration, so the figure includes allocating
    // and freeing its strings and vectors.
    auto s = json::Unmarshal<model::Session>(text);
    // Marks the run as failed, so a decoder that gives up early cannot pass for a fast one.
    if (!s) state.SkipWithError(s.error()->Message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_DecodeSession);

// Touches every key and value, as a decoder must, without building records.
void Walk(od::value value, size_t& sink) {
  switch (value.type().value()) {
    case od::json_type::object:
      for (auto field : value.get_object()) {
        // The key precedes its value in the text, so it is read first; unescaping it is part of
        // the work being measured.
        sink += field.unescaped_key().value().size();
        Walk(field.value(), sink);
      }
      break;
    case od::json_type::array:
      for (auto element : value.get_array()) Walk(element.value(), sink);
      break;
    case od::json_type::string: sink += value.get_string().value().size(); break;
    // Integers are parsed as doubles too. The cast drops the fraction, so 0.97 is parsed in full
    // yet adds 0; the total only has to use the result, not to mean anything.
    case od::json_type::number: sink += static_cast<size_t>(value.get_double().value()); break;
    case od::json_type::boolean: sink += value.get_bool().value(); break;
    case od::json_type::null: sink += value.is_null().value(); break;
  }
}

// Baseline: simdjson On-Demand over an already padded copy.
void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  const std::string& text = TypicalJSON();
  // simdjson may read some bytes past the end of the text, so it needs a buffer with spare room.
  // Copying once here leaves that cost out of the baseline.
  simdjson::padded_string padded(text);
  // One parser serves every iteration, so its buffers are reused. It supports one live document at
  // a time, which holds because doc ends with each iteration.
  od::parser parser;
  for (auto _ : state) {
    size_t sink = 0;
    // This step indexes the structure of the whole text; strings and numbers are parsed later, as
    // the walk reaches them.
    od::document doc = parser.iterate(padded);
    // The root is a document and not a value, so its fields are opened here and Walk takes over
    // one level down.
    for (auto field : doc.get_object()) {
      sink += field.unescaped_key().value().size();
      Walk(field.value(), sink);
    }
    // Without a visible use of sink the compiler could drop the walk.
    benchmark::DoNotOptimize(sink);
  }
  // Counts the same bytes per iteration as BM_DecodeSession, so the two rates can be divided
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_SimdjsonOnDemandWalk);

}  // namespace

BENCHMARK_MAIN();

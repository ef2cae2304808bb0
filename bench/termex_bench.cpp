// Decoding a typical ParkingCheck request and encoding a typical answer with
// three payments. The baselines (pugixml parsing the same body, copying the
// encoded text) set the scale: read the codec's figures as ratios to them.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "termex/xml.h"

namespace {

// The plate is Cyrillic in the source, so this file must stay saved as UTF-8 for the bytes to
// agree with the declared encoding.
const std::string kParkingCheck =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Request RecordVersion="1.0" NumRequest="1042" Operation="ParkingCheck" ResultCode="0">)"
    "<PartnerId>partner-7</PartnerId><ParkingId>parking-1</ParkingId><TermId>kiosk-12</TermId>"
    "<SessionId>7f3c2a10-55e1-4c8e-9a53-1b2c3d4e5f60</SessionId><CardId>000123456789</CardId>"
    "<CarNo>А123ВС77</CarNo><RequestTime>2024-03-01T10:15:30</RequestTime></Request>";

// The same request with the plate given as windows-1251 bytes. The literal is cut after each run
// of escapes because a hex escape swallows every hex digit that follows: "\xC0123" would be read
// as one oversized character.
const std::string kParkingCheck1251 =
    R"(<?xml version="1.0" encoding="windows-1251"?>)"
    R"(<Request RecordVersion="1.0" NumRequest="1042" Operation="ParkingCheck" ResultCode="0">)"
    "<PartnerId>partner-7</PartnerId><ParkingId>parking-1</ParkingId><TermId>kiosk-12</TermId>"
    "<SessionId>7f3c2a10-55e1-4c8e-9a53-1b2c3d4e5f60</SessionId><CardId>000123456789</CardId>"
    "<CarNo>\xC0"
    "123"
    "\xC2\xD1"
    "77</CarNo><RequestTime>2024-03-01T10:15:30</RequestTime></Request>";

termex::Response TypicalResponse() {
  termex::Response r;
  r.Operation = "ParkingCheck";
  r.RecordVersion = "1.0";
  r.ResultCode = 1;
  r.PartnerID = "partner-7";
  r.SessionID = "7f3c2a10-55e1-4c8e-9a53-1b2c3d4e5f60";
  r.ParkingID = "parking-1";
  r.TermID = "kiosk-12";
  r.CardID = "000123456789";
  r.CarNo = "А123ВС77";
  r.StartTime = "2024-03-01T08:02:11+03:00";
  r.AnticipatedStopTime = "2024-03-01T10:30:30+03:00";
  r.TotalCharge = 15000;
  // Equals the three payments of 10000 added below; change it together with the loop.
  r.AmountSum = 30000;
  r.RequestTime = "2024-03-01T10:15:30";
  r.AnswerTime = "2024-03-01T10:15:30+03:00";
  // The counter keeps the payments distinct: i = 1 gives UIN "pay-1-0f1e2d3c4b5a" and the time
  // 09:01:00. It has to stay a single digit, since 10 would produce "09:010:00".
  for (int i = 1; i <= 3; ++i) {
    termex::Payment p;
    p.UIN = "pay-" + std::to_string(i) + "-0f1e2d3c4b5a";
    p.RRN = "40123456789" + std::to_string(i);
    p.AuthCode = "A1B2C" + std::to_string(i);
    p.TerminalID = "kiosk-12";
    p.CardNum = "411111******1111";
    p.DateTime = "2024-03-01T09:0" + std::to_string(i) + ":00";
    p.Amount = 10000;
    p.PaymentType = "card";
    r.Payments.push_back(p);
  }
  return r;
}

void BM_Baseline_PugixmlLoad(benchmark::State& state) {
  for (auto _ : state) {
    // The document lives inside the loop, so building and freeing its tree is part of the measured
    // time. load_buffer parses a private copy, which leaves the constant body intact for the next
    // iteration.
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(kParkingCheck.data(), kParkingCheck.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_PugixmlLoad);

void BM_DecodeRequest(benchmark::State& state) {
  // The result is a temporary, so destroying it is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(termex::DecodeRequest(kParkingCheck));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequest);

void BM_DecodeRequestWindows1251(benchmark::State& state) {
  // Only the encoding differs from BM_DecodeRequest, so the gap between the two is the price of
  // windows-1251 input.
  for (auto _ : state) benchmark::DoNotOptimize(termex::DecodeRequest(kParkingCheck1251));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequestWindows1251);

void BM_Baseline_CopyEncodedText(benchmark::State& state) {
  // Encoded once outside the loop, so the iterations time just the string copy and its release.
  const std::string text = termex::EncodeResponse(TypicalResponse());
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_CopyEncodedText);

void BM_EncodeResponse(benchmark::State& state) {
  const termex::Response response = TypicalResponse();
  for (auto _ : state) benchmark::DoNotOptimize(termex::EncodeResponse(response));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse);

}  // namespace

BENCHMARK_MAIN();

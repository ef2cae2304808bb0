/*
 * Checks how SendResponse fills an HTTP response: body, status, content type, length and trace
 * line. Both tests compare the body with EncodeResponse of a fresh Sample(), so they pin the
 * sending step and not the XML text itself.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "support/log_records.h"
#include "termex/codec.h"
#include "termex/xml.h"

namespace termex {
namespace {

namespace http = boost::beast::http;

Response Sample() {
  Response r;
  r.Operation = "ParkingCheck";
  r.RecordVersion = "1.0";
  r.ResultCode = 1;
  r.CardID = "C1";
  r.TotalCharge = 120;
  return r;
}

TEST(SendResponse, WritesBodyAsPlainText) {
  testsupport::LogRecords& log = testsupport::LogRecords::Default();
  log.Mark();
  HTTPResponse res;
  EXPECT_EQ(SendResponse(base::Background(), Sample(), res), nullptr);

  const std::string want = EncodeResponse(Sample());
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), want);
  EXPECT_EQ(res[http::field::content_length], std::to_string(want.size()));

  auto line = log.Find("response body: " + want);
  // The checks below dereference the result, so a missing line has to end the test here.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, clog::Level::Trace);
  EXPECT_EQ(testsupport::Field(*line, "func"), "termex.SendResponse");
}

TEST(SendResponse, KeepsCallersStatusAndContentType) {
  HTTPResponse res;
  // 202 and the XML type differ from the 200 and text/plain seen above, so overwriting either
  // would show.
  res.result(http::status::accepted);
  res.set(http::field::content_type, "application/xml; charset=utf-8");
  SendResponse(base::Background(), Sample(), res);
  EXPECT_EQ(res.result(), http::status::accepted);
  EXPECT_EQ(res[http::field::content_type], "application/xml; charset=utf-8");
  EXPECT_EQ(res.body(), EncodeResponse(Sample()));
}

}  // namespace
}  // namespace termex

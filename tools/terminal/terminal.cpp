/*
 * Carries out a parsed command against the gateway and turns the outcome into an exit status.
 * Check and Pay build a request, send it through Exchange, which encodes it, posts it and decodes
 * the answer, and then print the result; State posts a file's bytes through Post directly.
 * Failures travel back as the error side of std::expected, already holding the exit status, with
 * the message written to stderr where the failure was found. Answers go to stdout.
 */
#include "terminal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "clog/http_post.h"
#include "model/uuid.h"
#include "termex/messages.h"
#include "termex/xml.h"

namespace terminal {
namespace {

constexpr std::string_view kXMLType = "application/xml";
constexpr std::string_view kJSONType = "application/json";

void Complain(const std::string& text) { std::fprintf(stderr, "tellora-term: %s\n", text.c_str()); }

// One POST to the gateway: its answer with status 200, or the exit status
// once the reason there is none has been told.
std::expected<clog::HttpResponse, int> Post(const Options& o, std::string_view path, std::string_view content_type,
                                            const std::string& body) {
  std::string url = o.url;
  while (url.ends_with('/')) url.pop_back();
  auto poster = clog::HttpPoster::Create(url + std::string(path), o.timeout, "tellora-term");
  if (!poster) {
    Complain(base::ErrorText(poster.error()));
    // No request has been sent at this point, so the failure counts as bad usage rather than as a
    // missing answer.
    return std::unexpected(kExitUsage);
  }
  auto answer = (*poster)->Post(content_type, body);
  if (!answer) {
    Complain(base::ErrorText(answer.error()));
    return std::unexpected(kExitNoAnswer);
  }
  if (answer->status != 200) {
    Complain(base::Format("HTTP %d: %s", answer->status, base::TrimASCIISpace(answer->body)));
    return std::unexpected(kExitRefused);
  }
  return std::move(*answer);
}

// Keeps the body as received beside its decoded form, because Print shows one or the other
// depending on --xml.
struct Answer {
  std::string xml;
  termex::Response response;
};

// A body that does not decode ends as refused, not as unanswered: the gateway did reply with
// status 200.
std::expected<Answer, int> Exchange(const Options& o, std::string_view path, const termex::Request& request) {
  auto answer = Post(o, path, kXMLType, termex::EncodeRequest(request));
  if (!answer) return std::unexpected(answer.error());
  auto response = termex::DecodeResponse(answer->body);
  if (!response) {
    Complain(base::Format("the answer is not a Response (%s): %s", response.error(), answer->body));
    return std::unexpected(kExitRefused);
  }
  return Answer{std::move(answer->body), std::move(*response)};
}

// The exit status comes from ResultCode alone, whichever form is printed; any code other than 1
// counts as refused.
int Print(const Options& o, const Answer& answer) {
  std::fputs(o.xml ? (answer.xml + "\n").c_str() : termex::ResponseText(answer.response).c_str(), stdout);
  return answer.response.ResultCode == 1 ? kExitOK : kExitRefused;
}

// Fills the fields that both operations share; the callers add what identifies the card or the
// payment.
termex::Request Ask(const Options& o, std::string operation) {
  termex::Request r;
  r.RecordVersion = "2";
  r.Operation = std::move(operation);
  r.PartnerID = o.partner;
  r.ParkingID = o.parking;
  r.TermID = o.terminal;
  r.SessionID = o.session;
  r.RequestTime = base::Time::Now().FormatRFC3339();
  return r;
}

// The command line lets just one of card, UID and plate be set, so two of these three fields stay
// empty.
termex::Request CheckRequest(const Options& o) {
  termex::Request r = Ask(o, "ParkingCheck");
  r.CardID = o.card;
  r.CardUID = o.uid;
  r.CarNo = o.plate;
  return r;
}

// Now as terminals write a payment's time: local time without an offset.
std::string LocalNow() { return base::Time::Now().FormatRFC3339().substr(0, 19); }

// Takes the card separately from the options, since it may have come from a check. The amount must
// be set, which the parser ensures for pay.
termex::Request PayRequest(const Options& o, const std::string& card) {
  termex::Request r = Ask(o, "ParkInfoPay");
  r.CardID = card;
  termex::Payment& p = r.PaymentsList.Items.emplace_back();
  p.UIN = o.uin;
  p.TerminalID = o.terminal;
  p.DateTime = o.paid_at.empty() ? LocalNow() : o.paid_at;
  p.Amount = *o.amount;
  if (o.full) p.Type = "full";
  p.PaymentType = o.type;
  return r;
}

int Check(const Options& o) {
  auto answer = Exchange(o, "/ParkingCheck", CheckRequest(o));
  return answer ? Print(o, *answer) : answer.error();
}

int Pay(const Options& o) {
  std::string card = o.card;
  if (card.empty()) {
    // The gateway finds a paid session by its card only: a check tells the card.
    auto found = Exchange(o, "/ParkingCheck", CheckRequest(o));
    if (!found) return found.error();
    // A refused check is printed as the command's own answer, and no payment is sent.
    if (found->response.ResultCode != 1) return Print(o, *found);
    card = found->response.CardID;
    if (card.empty()) {
      Complain(base::Format("session %s has no card to pay by", found->response.SessionID));
      return kExitRefused;
    }
  }
  auto paid = Exchange(o, "/ParkInfoPay", PayRequest(o, card));
  if (!paid) return paid.error();
  const int status = Print(o, *paid);
  // The id may have been generated in Run, so it is shown to the user here; with --xml stdout
  // holds the answer alone.
  if (!o.xml) std::printf("PaymentUin: %s\n", o.uin.c_str());
  return status;
}

// The content type the state relay reads a file as, by its extension; empty
// when the extension tells neither.
std::string_view ContentTypeOf(const std::string& file) {
  std::string extension = std::filesystem::path(file).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes. The lowering lets ".XML" match as well.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension == ".xml") return kXMLType;
  if (extension == ".json") return kJSONType;
  return {};
}

int State(const Options& o) {
  std::ifstream in(o.file, std::ios::binary);
  if (!in) {
    Complain(base::Format("cannot read %s", o.file));
    return kExitUsage;
  }
  std::stringstream body;
  body << in.rdbuf();
  // An explicit --content-type wins and is passed on as given, whatever the file's extension.
  const std::string_view type = o.content_type.empty() ? ContentTypeOf(o.file) : o.content_type;
  if (type.empty()) {
    Complain(base::Format("%s is neither .xml nor .json: give --content-type", o.file));
    return kExitUsage;
  }
  auto answer = Post(o, "/state", type, body.str());
  if (!answer) return answer.error();
  std::fputs(answer->body.c_str(), stdout);
  return kExitOK;
}

}  // namespace

int Run(Options options) {
  // Both ids are settled once, before dispatch, so the check and the payment that Pay may send
  // carry the same session id, and the payment id it prints is the one it sent.
  if (options.session.empty()) options.session = model::UUID::New().String();
  if (options.uin.empty()) options.uin = model::UUID::New().String();
  switch (options.command) {
    case Command::Check: return Check(options);
    case Command::Pay: return Pay(options);
    case Command::State: return State(options);
  }
  return kExitUsage;
}

}  // namespace terminal

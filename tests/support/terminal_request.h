/*
 * Joins a request's fields into one XML string, in a fixed element order and with no whitespace
 * between elements. A test starts from the defaults, changes the fields it cares about, adds
 * payments if it needs them and passes the struct to RequestXML. Values are copied in byte for
 * byte, so the caller chooses bytes that fit Encoding.
 */
#pragma once
// The XML of a terminal's request, built from the few fields a test sets.
#include <string>
#include <vector>

namespace testsupport {

// Amount is text rather than a number, so a test can also send one that does not parse, such as
// "ten".
struct TerminalPayment {
  std::string UIN;
  std::string ExternalUIN;
  std::string RRN;
  std::string AuthCode;
  std::string CardNum;
  std::string DateTime = "2023-02-01T09:40:00";
  std::string Amount = "100";
  std::string Type;  // "full" settles the session
  std::string PaymentType = "Parking_Cash";
};

struct TerminalRequest {
  std::string Encoding = "UTF-8";  // the XML declaration's; the text is not converted here
  std::string Operation = "ParkInfoPay";
  std::string PartnerID = "P1";
  std::string ParkingID = "IT-PARKING";
  std::string TermID = "T1";
  std::string SessionID = "TS-1";
  std::string CardID;
  std::string RequestTime = "2023-02-01T10:00:00Z";
  std::string Exemption;  // left out when empty
  std::vector<TerminalPayment> Payments;
};

inline std::string RequestXML(const TerminalRequest& r) {
  auto element = [](const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"" + r.Encoding + "\"?><Request RecordVersion=\"2\" Operation=\"" +
                    r.Operation + "\">" + element("PartnerId", r.PartnerID) + element("ParkingId", r.ParkingID) +
                    element("TermId", r.TermID) + element("SessionId", r.SessionID) + element("CardId", r.CardID) +
                    element("RequestTime", r.RequestTime);
  // An empty CardID still gives an empty element above; Exemption is the field that disappears
  // with its value.
  if (!r.Exemption.empty()) xml += element("Exemption", r.Exemption);
  // An empty vector leaves out the Payments element altogether instead of writing an empty one.
  if (!r.Payments.empty()) {
    xml += "<Payments>";
    for (const auto& p : r.Payments) {
      xml += "<Payment>" + element("Uin", p.UIN) + element("ExternalUin", p.ExternalUIN) + element("RRN", p.RRN) +
             element("AuthCode", p.AuthCode) + element("CardNum", p.CardNum) + element("DateTime", p.DateTime) +
             element("Amount", p.Amount) + element("Type", p.Type) + element("PaymentType", p.PaymentType) +
             "</Payment>";
    }
    xml += "</Payments>";
  }
  return xml + "</Request>";
}

}  // namespace testsupport

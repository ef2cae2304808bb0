#pragma once
// The terminal protocol's messages: a terminal posts one Request element and
// gets one Response element back. Plain records; codec.h reads and writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace termex {

// A payment a terminal reports (decoded) or that a session holds (encoded).
struct Payment {
  std::string UIN;  // the payment's unique identifier
  std::string ExternalUIN;
  std::string RRN;       // bank reference number
  std::string AuthCode;  // bank authorisation code
  std::string TerminalID;
  std::string CardNum;  // the bank card number as the terminal gives it
  std::string DateTime;
  uint32_t Amount = 0;  // minor currency units
  std::string Type;     // "full" (any case) pays the session in full
  std::string PaymentType;
};

struct Addition {
  std::string UIN;
  int64_t Type = 0;  // AdditionType code
  std::string Name;
  std::string Reason;
  std::string TerminalID;
  int64_t Amount = 0;
  std::string DateTime;
  bool Optional = false;
};

// One tariff rate; this service never fills one.
struct Rate {
  int32_t StartHour = 0;
  int32_t StartMinute = 0;
  int32_t StopHour = 0;
  int32_t StopMinute = 0;
  int32_t MaxHours = 0;
  int32_t MaxMinutes = 0;
  int32_t GranularityHours = 0;
  int32_t GranularityMinutes = 0;
  int32_t Cost = 0;
  std::string CostText;
  std::string Type;
  int32_t Terminal = 0;
};

struct Zone {
  std::string TariffZone;
  std::string VirtualZone;
  std::vector<int64_t> Groups;
};

// The "Payments" wrapper of a request. (C++ forbids a member named like its
// class, hence Items.)
struct Payments {
  std::vector<Payment> Items;
};

// The "Additionals" wrapper of a request.
struct Additions {
  std::vector<Addition> Items;
};

struct Request {
  std::string RecordVersion;
  int32_t NumRequest = 0;
  std::string Operation;
  int32_t ResultCode = 0;
  std::string PartnerID;
  std::string ParkingID;
  int32_t PlaceID = 0;
  int32_t PlaceChangeID = 0;
  std::string PlaceExternalID;
  std::string PlaceOwnerID;
  std::string TermID;
  std::string SessionID;  // the terminal's own session id
  std::string SessionType;
  std::string ExternalSessionID;
  std::string CardUID;
  std::string CardID;
  std::string CarNo;
  std::string CarType;
  int32_t AccountSum = 0;
  int32_t TotalCharge = 0;
  std::string TotalChargeText;
  float FineCost = 0;
  float FinePaid = 0;
  int32_t CanExtend = 0;
  int32_t CanStop = 0;
  int32_t Exemption = 0;
  std::string Balance;
  std::string StartTime;
  std::string StopTime;
  std::string AnticipatedStopTime;
  std::string LastChangeTime;
  std::string Status;
  std::string RequestTime;
  std::vector<Rate> Rates;
  Payments PaymentsList;
  Additions AdditionsList;
  std::optional<termex::Zone> Zone;
};

struct Response {
  std::string Operation;
  std::string RecordVersion;
  int32_t ResultCode = 0;  // 1 when the operation succeeded
  std::string AccountID;
  std::string PartnerID;
  std::string SessionID;
  std::string ExternalSessionID;
  std::string ParkingID;
  std::string ParkingMode;
  std::string PlaceType;
  std::string PlaceID;
  std::string PlaceOwnerID;
  std::string TermID;
  std::string CardUID;
  std::string CardID;
  std::string CarNo;
  int32_t Exemption = 0;
  std::string OwnerPartnerID;
  std::string ZoneType;
  std::string StartTime;
  std::string AnticipatedStopTime;
  std::string LastChangeTime;
  int32_t TotalCharge = 0;  // minor currency units
  std::string TotalChargeText;
  int32_t AmountSum = 0;
  int32_t Cost = 0;
  int32_t CanExtend = 0;
  int32_t CanStop = 0;
  std::string Status;
  std::string RequestTime;
  std::string AnswerTime;
  std::vector<Rate> Rates;
  std::vector<Payment> Payments;
  std::vector<Addition> Additions;
  std::string ErrorCode;
  std::string ErrorInfo;  // the reason of a failure, in words
};

}  // namespace termex

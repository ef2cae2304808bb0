#pragma once
// Sessions and cards as the cache tests store them: session i is active, holds
// card i and car i, and some payments of 100 each.
#include <string>

#include "json/json.h"
#include "model/session.h"

namespace testsupport {

inline std::string SessionID(int i) { return "S-" + std::to_string(i); }
inline std::string CardID(int i) { return "C-" + std::to_string(i); }
inline std::string CarNumber(int i) { return "CAR" + std::to_string(i); }

// Session i's JSON with `payments` payments.
inline std::string SessionValue(int i, int payments) {
  model::Session session;
  session.ID = SessionID(i);
  session.Status = model::SessionStatus::Active;
  session.Card.emplace();
  session.Card->ID = CardID(i);
  session.Card->Session = session.ID;
  session.Car.emplace();
  session.Car->Number = CarNumber(i);
  session.Car->Session = session.ID;
  for (int p = 0; p < payments; ++p) {
    model::Payment payment;
    payment.Session = session.ID;
    payment.UIN = session.ID + "-" + std::to_string(p);
    payment.Amount = 100;
    session.Payments.push_back(payment);
  }
  return *json::Marshal(session);
}

// Card i's JSON: active, pointing to session i.
inline std::string CardValue(int i) {
  model::Card card;
  card.ID = CardID(i);
  card.Type = model::CardType::ParkingCard;
  card.Status = model::CardStatus::Active;
  card.Session = SessionID(i);
  return *json::Marshal(card);
}

}  // namespace testsupport

/*
 * Gives the session records a display text by encoding each as JSON, so the field tables in the
 * header decide what it shows and any field added there appears in it too.
 */
#include "model/session.h"

#include "json/encode.h"

namespace model {

std::string Payment::String() const { return json::ToString(*this); }
std::string Addition::String() const { return json::ToString(*this); }
std::string Card::String() const { return json::ToString(*this); }
std::string Photo::String() const { return json::ToString(*this); }
std::string Car::String() const { return json::ToString(*this); }
std::string SessionEvent::String() const { return json::ToString(*this); }
std::string SessionZoneEvent::String() const { return json::ToString(*this); }
std::string Session::String() const { return json::ToString(*this); }

}  // namespace model

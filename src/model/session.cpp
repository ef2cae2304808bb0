#include "model/session.h"

#include "model/json_encode.h"

namespace model {

std::string Payment::String() const { return toString(*this); }
std::string Addition::String() const { return toString(*this); }
std::string Card::String() const { return toString(*this); }
std::string Photo::String() const { return toString(*this); }
std::string Car::String() const { return toString(*this); }
std::string SessionEvent::String() const { return toString(*this); }
std::string SessionZoneEvent::String() const { return toString(*this); }
std::string Session::String() const { return toString(*this); }

}  // namespace model

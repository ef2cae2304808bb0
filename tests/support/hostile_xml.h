#pragma once
// XML that no conforming parser accepts, or that declares entities, as one
// table: each case puts text where a value goes in an otherwise sound
// document, with prolog (a DTD, say) between the declaration and the root.
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct HostileXML {
  std::string name;
  std::string text;
  std::string prolog;
  friend void PrintTo(const HostileXML& c, std::ostream* os) { *os << c.name; }
};

inline std::vector<HostileXML> HostileXMLCases() {
  const std::string laughs =
      R"(<!DOCTYPE Request [<!ENTITY lol "lol"><!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)"
      R"(<!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
      R"(<!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">)"
      R"(<!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">)"
      R"(<!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">)"
      R"(<!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">)"
      R"(<!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">]>)";
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<a>";
  nested += "H";
  for (int i = 0; i < 100; ++i) nested += "</a>";
  return {
      {"LoneContinuationByte", "H\x80", ""},
      {"C3Then28", "H\xC3\x28", ""},
      {"OverlongSlash", "H\xC0\xAF", ""},
      {"OverlongThreeBytes", "H\xE0\x80\xAF", ""},
      {"Surrogate", "H\xED\xA0\x80", ""},
      {"FiveByteForm", "H\xF8\x88\x80\x80\x80", ""},
      {"CutSequence", "H\xE2\x82", ""},
      {"Windows1251BytesDeclaredUTF8", "\xCF\xF0\xE8\xE2\xE5\xF2", ""},
      {"ControlCharacter", "H\x01", ""},
      {"VerticalTab", "H\x0B", ""},
      {"ReferenceToNul", "H&#0;", ""},
      {"ReferenceToU0001", "H&#x1;", ""},
      {"ReferenceToSurrogate", "H&#xD800;", ""},
      {"ReferenceBeyondUnicode", "H&#x110000;", ""},
      {"ReferenceToFFFE", "H&#xFFFE;", ""},
      {"EmptyReference", "H&#;", ""},
      {"UndefinedEntity", "H&nbsp;", ""},
      {"BareAmpersand", "H&T", ""},
      {"InternalEntity", "&uin;", R"(<!DOCTYPE Request [<!ENTITY uin "H-DTD">]>)"},
      {"ExternalFileEntity", "&uin;", R"(<!DOCTYPE Request [<!ENTITY uin SYSTEM "file:///etc/hostname">]>)"},
      {"ExternalURLEntity", "&uin;", R"(<!DOCTYPE Request [<!ENTITY uin SYSTEM "http://127.0.0.1:9/uin">]>)"},
      {"BillionLaughs", "&lol9;", laughs},
      {"DTDWithoutEntities", "H", "<!DOCTYPE Request>"},
      {"DeepNesting", nested, ""},
  };
}

// xml with the case's text in place of marker and its prolog after the XML
// declaration (or at the start when there is none).
inline std::string WithHostile(std::string xml, const std::string& marker, const HostileXML& c) {
  xml.replace(xml.find(marker), marker.size(), c.text);
  const size_t declaration_end = xml.starts_with("<?xml") ? xml.find("?>") + 2 : 0;
  xml.insert(declaration_end, c.prolog);
  return xml;
}

}  // namespace testsupport

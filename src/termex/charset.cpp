/*
 * Resolves encoding labels to table entries and decodes bytes of those encodings into UTF-8. A
 * lookup normalizes the label and searches a hash index built once from the two constant tables;
 * the entry it yields lives in the encoding table, so the pointer stays good for the whole run.
 * Conversion then chooses its path from that entry: ICU when the entry names a converter, a local
 * byte-by-byte decoder for two encodings without one, and a fixed output for the replacement
 * encoding. The label index is the only state built at run time, and it is not changed after that.
 */
#include "termex/charset.h"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/text.h"

namespace termex {
namespace {

// The names and ICU converters of the standard's encodings. Where ICU has a
// vendor table closer to the standard than the plain name it is used:
// windows-31j for Shift_JIS, windows-949 for EUC-KR, Big5-HKSCS for Big5.
constexpr std::array kEncodings = {
    Encoding{"UTF-8", "UTF-8"},
    Encoding{"IBM866", "ibm-866"},
    Encoding{"ISO-8859-2", "ISO-8859-2"},
    Encoding{"ISO-8859-3", "ISO-8859-3"},
    Encoding{"ISO-8859-4", "ISO-8859-4"},
    Encoding{"ISO-8859-5", "ISO-8859-5"},
    Encoding{"ISO-8859-6", "ISO-8859-6"},
    Encoding{"ISO-8859-7", "ISO-8859-7"},
    Encoding{"ISO-8859-8", "ISO-8859-8"},
    Encoding{"ISO-8859-8-I", "ISO-8859-8"},  // same bytes, logical order
    Encoding{"ISO-8859-10", "ISO-8859-10"},
    Encoding{"ISO-8859-13", "ISO-8859-13"},
    Encoding{"ISO-8859-14", "ISO-8859-14"},
    Encoding{"ISO-8859-15", "ISO-8859-15"},
    Encoding{"ISO-8859-16", nullptr},  // not in Debian's ICU data
    Encoding{"KOI8-R", "KOI8-R"},
    Encoding{"KOI8-U", "KOI8-U"},
    Encoding{"macintosh", "macintosh"},
    Encoding{"windows-874", "windows-874"},
    Encoding{"windows-1250", "windows-1250"},
    Encoding{"windows-1251", "windows-1251"},
    Encoding{"windows-1252", "windows-1252"},
    Encoding{"windows-1253", "windows-1253"},
    Encoding{"windows-1254", "windows-1254"},
    Encoding{"windows-1255", "windows-1255"},
    Encoding{"windows-1256", "windows-1256"},
    Encoding{"windows-1257", "windows-1257"},
    Encoding{"windows-1258", "windows-1258"},
    Encoding{"x-mac-cyrillic", "x-mac-cyrillic"},
    Encoding{"GBK", "GBK"},
    Encoding{"gb18030", "gb18030"},
    Encoding{"Big5", "Big5-HKSCS"},
    Encoding{"EUC-JP", "EUC-JP"},
    Encoding{"ISO-2022-JP", "ISO-2022-JP"},
    Encoding{"Shift_JIS", "windows-31j"},
    Encoding{"EUC-KR", "windows-949"},
    Encoding{"replacement", nullptr},
    Encoding{"UTF-16BE", "UTF-16BE"},
    Encoding{"UTF-16LE", "UTF-16LE"},
    Encoding{"x-user-defined", nullptr},
};

// The standard's labels; note that "latin1", "iso-8859-1" and "ascii" all
// mean windows-1252.
// clang-format off: grouped by encoding, as the Encoding Standard lists them
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},

    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},

    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},

    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},

    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},

    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},

    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},

    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},

    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},

    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},

    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},

    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},

    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},

    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},

    {"iso-8859-16", "ISO-8859-16"},

    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},

    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},

    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},

    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},

    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},

    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},

    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},

    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},

    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},

    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},

    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},

    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},

    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},

    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},

    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},

    {"gb18030", "gb18030"},

    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},

    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},

    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},

    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},

    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},

    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},

    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},

    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},

    {"x-user-defined", "x-user-defined"},
};
// clang-format on

const Encoding* FindByName(std::string_view name) {
  // The comparison is exact and case-sensitive, so an encoding named in kLabels must be spelled
  // just as in kEncodings. The reference matters: the address returned is that of the table
  // element, which outlives the call, not of a loop copy.
  for (const Encoding& encoding : kEncodings) {
    if (encoding.name == name) return &encoding;
  }
  // BuildLabelIndex stores this null as it is, so a label whose encoding is absent from kEncodings
  // looks to callers of LookupEncoding like an unknown label.
  return nullptr;
}

using LabelIndex = std::unordered_map<std::string_view, const Encoding*>;

// Joins each label to its Encoding once, so that a lookup costs one hash search instead of two
// table scans. The keys are views of the string literals in kLabels and so need no storage of
// their own.
LabelIndex BuildLabelIndex() {
  LabelIndex index;
  // emplace leaves an existing key alone: if a label were listed twice, its first row would win.
  for (const Label& label : kLabels) index.emplace(label.label, FindByName(label.encoding));
  return index;
}

// Spelled out rather than left to isspace, which depends on the locale, also accepts the vertical
// tab and must not be given a negative char. Bytes of 0x80 and above are not spaces here.
bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Brings a label to the form of the keys in kLabels, which are all lower case without outer
// spaces. Only the ends are trimmed: " UTF-8\n" becomes "utf-8", while a space inside a label
// stays and makes the lookup miss. A label of nothing but spaces becomes empty.
std::string NormalizeLabel(std::string_view label) {
  while (!label.empty() && IsASCIISpace(label.front())) label.remove_prefix(1);
  while (!label.empty() && IsASCIISpace(label.back())) label.remove_suffix(1);
  // The trimming above only moved the ends of the view; the caller's bytes are first copied here,
  // where they are to be changed.
  std::string lower(label);
  for (char& c : lower) {
    // Only A to Z are folded, whatever the locale, so a non-ASCII letter cannot turn into an ASCII
    // one and match a label by accident. For 'U' the sum is 'U' - 'A' + 'a', that is 20 + 97 =
    // 117, 'u'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Converts in two passes, the first to measure the output and the second to write it into a string
// of just that size. Malformed input does not by itself end in an error: ICU's default callback
// puts a substitution character in its place. An error stands for a failure of the call, such as a
// converter that ICU cannot open.
base::Result<std::string> ConvertWithICU(const char* converter, std::string_view text) {
  // ICU takes lengths as int32_t. A larger size would not survive the cast below, and a negative
  // length would tell ICU to look for a terminating NUL, which a string_view need not have.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return base::Fail(base::NewError("text too long to convert"));
  }
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  // With no target and a capacity of 0, ICU writes nothing and returns the number of UTF-8 bytes
  // it would need. The explicit source length lets NUL bytes inside the text be converted like
  // others.
  const int32_t needed = ucnv_convert("UTF-8", converter, nullptr, 0, text.data(), length, &status);
  // Overflow is the normal outcome of the measuring pass, yet U_FAILURE counts it as an error, so
  // it has to be let through by name.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return base::Fail(base::NewError(base::Format("convert from %s: %s", converter, u_errorName(status))));
  }
  std::string out(static_cast<size_t>(needed), '\0');
  // The status still holds the overflow from the first pass, and ICU functions return at once when
  // handed a failure. Without this reset nothing would be written.
  status = U_ZERO_ERROR;
  // The output fills the buffer exactly and leaves no room for ICU's terminating NUL. ICU reports
  // that as a warning, which U_FAILURE does not count; std::string keeps its own terminator.
  ucnv_convert("UTF-8", converter, out.data(), needed, text.data(), length, &status);
  if (U_FAILURE(status)) {
    return base::Fail(base::NewError(base::Format("convert from %s: %s", converter, u_errorName(status))));
  }
  return out;
}

// ISO-8859-16 from 0xA0 up; below that it equals ISO-8859-1.
constexpr char16_t kISO885916[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// The 96 entries cover 0xA0 to 0xFF, so the index runs from 0 to 95. Byte 0xA4 gives index 4 and
// so U+20AC, while 0x80 to 0x9F keep their own value as code points.
UChar32 ISO885916(uint8_t byte) { return byte < 0xA0 ? byte : kISO885916[byte - 0xA0]; }

// x-user-defined maps the upper half to the private use area U+F780-U+F7FF.
UChar32 UserDefined(uint8_t byte) { return 0xF780 + byte - 0x80; }

// The single-byte encodings ICU lacks: ASCII as is, the upper half by upper.
std::string DecodeSingleByte(std::string_view text, UChar32 (*upper)(uint8_t)) {
  std::string out;
  // Two bytes for each input byte is only an estimate. Code points from U+0800 up, among them
  // U+20AC and the whole upper half of x-user-defined, take three, and the string then grows as
  // needed.
  out.reserve(text.size() * 2);
  // The loop variable is unsigned because a plain char may be negative from 0x80 up, which would
  // send those bytes down the ASCII branch.
  for (unsigned char byte : text) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      continue;
    }
    // U8_MAX_LENGTH is the longest UTF-8 form of one code point, so the unchecked append below
    // cannot run past the buffer.
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    // The macro advances length and does not check the code point, so upper must return a valid
    // one for every byte from 0x80 to 0xFF. For x-user-defined, byte 0x80 becomes U+F780 and is
    // written as EF 9E 80, with length 3.
    U8_APPEND_UNSAFE(buffer, length, upper(byte));
    out.append(buffer, static_cast<size_t>(length));
  }
  return out;
}

}  // namespace

// A view of the static table, not a copy. It includes entries whose converter is null, so code
// that hands converter to ICU itself must check for that first.
std::span<const Encoding> Encodings() { return kEncodings; }

// Many labels share one encoding, so names repeat in the encoding column.
std::span<const Label> Labels() { return kLabels; }

// For example, " Latin1 " is normalized to "latin1" and yields the windows-1252 entry. The caller
// does not own the result and must be ready for null.
const Encoding* LookupEncoding(std::string_view label) {
  // Built on the first call; C++ makes other threads wait until this initialization is done. Later
  // calls only read the index and need no lock.
  static const LabelIndex index = BuildLabelIndex();
  // The normalized string is a temporary that lasts to the end of this statement, long enough for
  // the search; the iterator refers to the index, not to it.
  auto it = index.find(NormalizeLabel(label));
  return it == index.end() ? nullptr : it->second;
}

// The name is consulted only when converter is null. An entry added to kEncodings without a
// converter needs a branch of its own here, or its text would fall through to the last line and
// shrink to a single U+FFFD.
base::Result<std::string> ToUTF8(const Encoding& encoding, std::string_view text) {
  // ICU gets the converter name, which can differ from the standard's: Shift_JIS is decoded with
  // windows-31j.
  if (encoding.converter != nullptr) return ConvertWithICU(encoding.converter, text);
  if (encoding.name == "ISO-8859-16") return DecodeSingleByte(text, ISO885916);
  if (encoding.name == "x-user-defined") return DecodeSingleByte(text, UserDefined);
  // The replacement encoding turns any input into one U+FFFD and nothing else.
  return std::string(text.empty() ? "" : "\xEF\xBF\xBD");
}

}  // namespace termex

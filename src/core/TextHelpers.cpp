/*
 * Turns sizes, versions, paths, Windows names and encoded data into text and back, without keeping
 * state between calls. The public functions rest on small private helpers: FormatByteSize picks a
 * unit and leaves rounding and digit grouping to them, CompareVersion compares lists of parsed
 * numbers, and SanitizeFileName cleans a path one component at a time. Case-insensitive work
 * searches a lower-cased copy and cuts the original at the same positions. Input that does not fit
 * mostly gives a neutral result such as an empty text, 0, -1 or nullopt instead of an exception.
 */
#include "core/TextHelpers.h"

#include <climits>
#include <cstring>
#include <vector>

#include "core/Path.h"

namespace vbx {

namespace {

// Decimal digits of n with the separator between groups of three.
std::string GroupThousands(uint64_t n, const std::string& separator) {
  std::string digits = std::to_string(n);
  std::string r;
  r.reserve(digits.size() + digits.size() / 3 * separator.size());
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes where a multiple of three digits is left: 1234567 gets one before the 2 and
    // one before the 5. The i > 0 test keeps 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) r += separator;
    r += digits[i];
  }
  return r;
}

// bytes / unit with one decimal, rounded half away from zero, as
// "#,##0.0 <suffix>". Integer arithmetic keeps it exact for every count and
// lets a carry run into the integer part (1023.96 -> "1,024.0").
std::string FormatOneDecimal(uint64_t bytes, uint64_t unit, const char* suffix,
                             const platform::NumberFormat& format) {
  uint64_t whole = bytes / unit;
  uint64_t rest = bytes % unit;
  // Adding half a unit before dividing does the rounding. 1536 bytes in KB: whole 1, rest 512,
  // (5120 + 512) / 1024 = 5, so 15 tenths, shown as 1.5. The rest is below the unit, so
  // multiplying it by ten cannot overflow.
  uint64_t tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
  return GroupThousands(tenths / 10, format.thousandsSeparator) + format.decimalSeparator +
         static_cast<char>('0' + tenths % 10) + " " + suffix;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Gives a view into the caller's text, not a copy. Strips blanks and tabs only, unlike Trim, which
// also takes control characters.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// An optionally signed decimal integer; 0 when the text is anything else or
// does not fit.
int ToIntOrZero(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Checked after each digit so that v cannot overflow however long the text is. One more than
    // INT_MAX may pass because -2147483648 is valid; without the minus sign it is turned into 0 by
    // the range test below.
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

// Empty pieces are dropped and unreadable ones count as 0: "1..2" gives 1, 2 and "1.x.3" gives 1,
// 0, 3. A text without pieces gives an empty list, which CompareVersion reports as 255.
std::vector<int> VersionComponents(std::string_view version) {
  std::vector<int> parts;
  while (true) {
    size_t dot = version.find('.');
    std::string_view piece = TrimBlanks(version.substr(0, dot));
    if (!piece.empty()) parts.push_back(ToIntOrZero(piece));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

bool IsUnsafeAscii(unsigned char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?':
    case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 32 || c > 126;
  }
}

// One "_" for each unsafe character: the nine reserved ones, control
// characters, DEL and every code point outside ASCII. A UTF-8 sequence counts
// as one character; a stray byte that starts no sequence counts on its own.
std::string SafeComponent(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      r += IsUnsafeAscii(c) ? '_' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The number of continuation bytes the lead byte announces. Continuation bytes themselves,
    // 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence and get 0.
    size_t follow = c >= 0xF5 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    ++i;
    // Stops at the first byte that does not continue the sequence, so a cut-off one swallows
    // nothing after it: E4 BD 41 becomes "_A".
    while (follow > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      ++i;
      --follow;
    }
    r += '_';
  }
  return r;
}

// Both strings are cut at the same place so that positions found in the lower-cased copy stay
// right for s. The part must not be empty: it would be found again without anything being erased,
// and the loop would not end.
void RemoveAllNoCase(std::string& s, std::string_view part) {
  std::string lower = path::LowerAscii(s);
  const std::string lowerPart = path::LowerAscii(part);
  size_t pos = 0;
  while ((pos = lower.find(lowerPart, pos)) != std::string::npos) {
    s.erase(pos, part.size());
    lower.erase(pos, part.size());
  }
}

}  // namespace

std::string FormatByteSize(int64_t bytes, const platform::NumberFormat& format) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = kKiB * 1024;
  constexpr uint64_t kGiB = kMiB * 1024;
  if (bytes < 0) return {};
  const auto n = static_cast<uint64_t>(bytes);
  if (n < kKiB) return GroupThousands(n, format.thousandsSeparator) + " bytes";
  // The unit is chosen before rounding, so 1,048,575 bytes is still shown in KB, as "1,024.0 KB".
  if (n < kMiB) return FormatOneDecimal(n, kKiB, "KB", format);
  if (n < kGiB) return FormatOneDecimal(n, kMiB, "MB", format);
  return FormatOneDecimal(n, kGiB, "GB", format);
}

std::string FormatByteSize(int64_t bytes) {
  if (bytes < 0) return {};
  return FormatByteSize(bytes, platform::Env().UserNumberFormat());
}

// Components compare as numbers, so "1.10" is newer than "1.9". The results are codes, not a sign:
// 2, not a negative number, says that b is newer.
int CompareVersion(std::string_view a, std::string_view b) {
  const std::vector<int> pa = VersionComponents(a);
  const std::vector<int> pb = VersionComponents(b);
  if (pa.empty() || pb.empty()) return 255;
  // Only the common components count: "1.2" equals "1.2.1".
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (pa[i] > pb[i]) return 1;
    if (pa[i] < pb[i]) return 2;
  }
  return 0;
}

std::string SanitizeFileName(std::string_view path) {
  // Built component by component, so that a component whose text also occurs
  // inside another one cannot disturb it.
  std::string r;
  // A drive root is copied unchanged because its colon would otherwise become "_": "C:\a:b\c?"
  // gives "C:\a_b\c_", while "C:x" has no root and gives "C_x".
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    r.assign(path.substr(0, 3));
    path.remove_prefix(3);
  }
  while (true) {
    size_t delim = path.find('\\');
    r += SafeComponent(path.substr(0, delim));
    if (delim == std::string_view::npos) break;
    r += '\\';
    path.remove_prefix(delim + 1);
  }
  return r;
}

size_t LastPos(std::string_view text, std::string_view part) {
  // rfind would find an empty part at the end of the text; here it counts as absent. The + 1 below
  // makes the position 1-based, which leaves 0 free for that meaning.
  if (part.empty()) return 0;
  size_t pos = text.rfind(part);
  return pos == std::string_view::npos ? 0 : pos + 1;
}

// Looks at the first character alone, so "Data" gives 3 just as "D:\" does.
int DriveIndex(std::string_view text) {
  if (text.empty()) return -1;
  char c = text.front();
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

int PathDepth(std::string_view path) {
  // One trailing delimiter adds no level: "C:\" is 0 and "C:\a\" is 1.
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  int depth = 0;
  for (char c : path) {
    if (c == '\\') ++depth;
  }
  return depth;
}

// The comparison is made on unsigned values; as signed char, UTF-8 bytes from 0x80 up would be
// negative and be stripped as blanks.
std::string Trim(std::string_view s) {
  // Blanks and control characters; bytes of multi-byte UTF-8 sequences stay.
  auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The last piece ends at text.size(), which moves start one past it and ends the loop. "a, ,b"
  // split at a comma gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (std::string piece = Trim(text.substr(start, end - start)); !piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      // Skips the LF of a CR LF pair, which would otherwise count as a second break and add an
      // empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string OsNameFromVersion(const platform::OsVersion& v) {
  struct Entry {
    uint32_t major, minor;
    const char* workstation;
    const char* server;
  };
  static constexpr Entry kNames[] = {
      {5, 0, "Windows 2000", "Windows 2000"},
      {5, 1, "Windows XP", "Windows XP"},
      {6, 0, "Windows Vista", "Windows Server 2008"},
      {6, 1, "Windows 7", "Windows Server 2008 R2"},
      {6, 2, "Windows 8", "Windows Server 2012"},
      {6, 3, "Windows 8.1", "Windows Server 2012 R2"},
      {10, 0, "Windows 10", "Windows Server 2016 Technical Preview"},
  };
  // 5.2 is a server release on either product type; R2 shows in a system metric.
  if (v.major == 5 && v.minor == 2) return v.serverR2 ? "Windows Server 2003 R2" : "Windows Server 2003";
  // Only major and minor must match; the build number plays no part, so any 10.0 workstation is
  // named "Windows 10".
  for (const Entry& e : kNames) {
    if (e.major == v.major && e.minor == v.minor) return v.server ? e.server : e.workstation;
  }
  return "Unknown";
}

std::string OsShortNameFrom(std::string_view osName) {
  std::string s(osName);
  // The longer name must go first: removing "Windows" alone would leave "Server 2012 R2", cut to
  // "Server". In this order "Windows Server 2012 R2" gives "2012".
  RemoveAllNoCase(s, "Windows Server");
  RemoveAllNoCase(s, "Windows");
  s = Trim(s);
  size_t blank = s.find(' ');
  if (blank != std::string::npos) s.erase(blank);
  return s;
}

std::string ReplaceNoCase(const std::string& text, const std::string& from, const std::string& to) {
  // An empty key would match at every position without moving on, so the text is returned
  // unchanged.
  if (from.empty()) return text;
  const std::string lower = path::LowerAscii(text), key = path::LowerAscii(from);
  std::string out;
  size_t pos = 0;
  // The search goes on behind the hit in the source text, so a replacement that contains the key
  // is not replaced again: "x" to "xy" turns "aXb" into "axyb".
  for (size_t hit; (hit = lower.find(key, pos)) != std::string::npos; pos = hit + key.size())
    out.append(text, pos, hit - pos).append(to);
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {
// The index of a character is its six-bit value, for encoding and decoding alike, so the order
// must not change.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Up to three bytes fill 24 bits from the top, missing ones staying zero. "M" is 0x4D0000,
    // whose first two groups are 19 and 16, giving "TQ==". The uint8_t casts keep bytes from 0x80
    // up from being sign-extended over the others.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kBase64[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t v = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // padding only at the end
    // strchr also matches the terminating zero of the alphabet, so a zero character is sorted out
    // first.
    const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
    if (!at) return std::nullopt;
    // Old bits may run out at the top of v; only the lowest ones, counted by bits, are still
    // needed. For "TQ==" the two characters give 12 bits: one byte, 0x4D, and four left over that
    // are dropped.
    v = v << 6 | static_cast<uint32_t>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xFF);
    }
  }
  // Four characters with three or four "=" hold no whole byte. An empty text passes and gives an
  // empty string, not nullopt.
  if (padding > 2) return std::nullopt;
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several groups: C3 A9 gives "%C3%A9". A blank
// becomes "%20", not "+".
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace vbx

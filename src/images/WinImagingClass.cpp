// Image listing from the WIM header and XML description.
#include "images/WinImagingClass.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "rapidxml/rapidxml.hpp"

namespace vbx {

namespace {

// The array holds exactly eight bytes with no closing zero, so its sizeof is the length
// ParseWimHeader compares.
constexpr char kSignature[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
// Real descriptions nest five or six levels deep; the parser recurses once
// per level, so deeper nesting is refused before it runs.
constexpr int kXmlDepthLimit = 64;

// Works from the highest byte down, so the result does not depend on the host's byte order: the
// bytes 2C 01 00 00 give 0x12C, which is 300. The cast to unsigned char keeps a byte above 0x7F
// from spreading its sign into the upper bits. The caller has to make sure that at + 3 lies inside
// the string.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The low half is stored first. The high half is widened before the shift, because shifting a
// 32-bit value by 32 is undefined.
uint64_t Le64(const std::string& b, size_t at) {
  return (static_cast<uint64_t>(Le32(b, at + 4)) << 32) | Le32(b, at);
}

// Takes the shortest form for the code point: the lead byte holds the top bits and each following
// byte six more, so U+20AC becomes E2 82 AC. The range is not checked here; Utf16LeToUtf8 passes
// neither a surrogate nor a value above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Skips from `at` (just past an opening "<!" or "<?") to the end of the
// construct, the way the parser itself does; npos when it never ends.
size_t SkipSpecial(const std::string& s, size_t at, const char* end) {
  // npos has to be passed on unchanged: adding the length of the end mark would wrap it to a small
  // position, and NestingDepth would start over near the beginning of the text.
  const size_t found = s.find(end, at);
  return found == std::string::npos ? found : found + std::strlen(end);
}

// Deepest element nesting of the text, counted conservatively (never below
// what the parser will see); -1 for a document type declaration, which a
// description never carries.
int NestingDepth(const std::string& s) {
  // For "<a><b/><c></c></a>" the depth goes to 1 at a, stays there for the self-closing b, reaches
  // 2 at c and falls back to 0, so the answer is 2.
  int depth = 0, deepest = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    // The longer openings are tested before the plain "<!". Otherwise the first ">" inside a
    // comment or CDATA section would end it, and the rest of its content would be counted as tags.
    if (s.compare(i, 4, "<!--") == 0) {
      i = SkipSpecial(s, i + 4, "-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = SkipSpecial(s, i + 9, "]]>");
    } else if (s.compare(i, 9, "<!DOCTYPE") == 0) {
      return -1;
    } else if (s.compare(i, 2, "<!") == 0) {
      i = SkipSpecial(s, i + 2, ">");
    } else if (s.compare(i, 2, "<?") == 0) {
      i = SkipSpecial(s, i + 2, "?>");
    } else if (s.compare(i, 2, "</") == 0) {
      // A stray closing tag must not take the count below zero, or the same number of real levels
      // after it would go uncounted.
      if (depth > 0) --depth;
      i = SkipSpecial(s, i + 2, ">");
    } else {
      // An element: walk its attributes (quoted values may hold '>' and "/>").
      ++i;
      // Holds the mark that opened the current value, and only the same mark closes it: an
      // apostrophe inside double quotes is plain text.
      char quote = 0;
      bool selfClosing = false;
      while (i < s.size()) {
        const char c = s[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          // The index has already moved past "<", so i - 1 is a valid position even when ">"
          // follows at once.
          selfClosing = s[i - 1] == '/';
          break;
        }
        ++i;
      }
      // A tag cut off by the end of the text leaves selfClosing false and counts as an open level,
      // which errs on the deep side.
      if (!selfClosing && ++depth > deepest) deepest = depth;
      if (i < s.size()) ++i;
    }
    // The construct has no end, so no element can follow it; the depth found so far is the result.
    if (i == std::string::npos) break;
  }
  return deepest;
}

// Reads exactly `count` bytes (a read may return fewer than asked).
bool ReadFully(platform::IFile& file, char* buffer, size_t count) {
  // End of file before the count is reached is a failure like a read error, so a truncated file
  // cannot pass with part of the buffer still zero. A count of 0 succeeds without a read.
  while (count > 0) {
    const int64_t got = file.Read(buffer, count);
    if (got <= 0) return false;
    buffer += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

using Node = rapidxml::xml_node<char>;

std::string TextOf(const Node* node) {
  return node ? std::string(node->value(), node->value_size()) : std::string();
}

// Null in gives null out, and TextOf turns null into an empty string. Lookups can therefore be
// chained, as for LANGUAGES and DEFAULT in FillRecord, without a check between the steps.
const Node* Child(const Node* node, const char* name) {
  return node ? node->first_node(name) : nullptr;
}

// Decimal digits (surrounding blanks allowed); false on anything else or overflow.
bool ParseDecimal(const std::string& text, uint64_t& value) {
  const std::string t = Trim(text);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused, even
  // when it is long only through leading zeros.
  if (t.empty() || t.size() > 20) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, in a form that cannot overflow itself: after
    // 1844674407370955161 a digit 5 still fits, while a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Written only on success, so the caller's value survives a failed parse.
  value = v;
  return true;
}

uint64_t Number(const Node* node) {
  uint64_t v = 0;
  return ParseDecimal(TextOf(node), v) ? v : 0;
}

// A byte-sized number; 0 when missing or out of range.
uint8_t ByteNumber(const Node* node) {
  const uint64_t v = Number(node);
  // A value such as 300 becomes 0 here; a bare cast would turn it into 44.
  return v <= 0xFF ? static_cast<uint8_t>(v) : 0;
}

// "0x01DD8CD2" (the prefix optional); false on anything else or more than 32 bits.
bool ParseHex32(const std::string& text, uint32_t& value) {
  std::string t = Trim(text);
  // The prefix goes before the length test, so "0x" with eight digits still fits. A bare "0x" is
  // left as it is and fails at the "x".
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 8) return false;
  uint32_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

// Joins two hexadecimal halves into one tick count: HIGHPART 0x01DD8CD2 with LOWPART 0x00000010
// gives 0x01DD8CD200000010. A missing or malformed half, a zero count, one beyond the signed range
// or a failed conversion gives the all-zero time.
platform::LocalTime ModifiedOf(const Node* time) {
  uint32_t high = 0, low = 0;
  if (!time || !ParseHex32(TextOf(Child(time, "HIGHPART")), high) ||
      !ParseHex32(TextOf(Child(time, "LOWPART")), low))
    return {};
  const uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
  if (ticks == 0 || ticks > static_cast<uint64_t>(INT64_MAX)) return {};
  auto local = platform::Files().UtcToLocal(static_cast<int64_t>(ticks));
  return local ? *local : platform::LocalTime{};
}

// Goes by the INDEX attribute and not by the element's place, so images may stand in any order. An
// element whose INDEX is missing or not a number is passed over, and of two with the same number
// the first wins.
const Node* ImageOfIndex(const Node* root, uint32_t index) {
  for (const Node* image = root->first_node("IMAGE"); image; image = image->next_sibling("IMAGE")) {
    const auto* attribute = image->first_attribute("INDEX");
    uint64_t value = 0;
    if (attribute && ParseDecimal(std::string(attribute->value(), attribute->value_size()), value) &&
        value == index)
      return image;
  }
  return nullptr;
}

void FillRecord(const Node* image, TWimImageInfo& info) {
  // The display texts come first; a missing or blank one falls back to the plain element. The name
  // may still be empty afterwards, which ParseWimXml then handles.
  info.Name = Trim(TextOf(Child(image, "DISPLAYNAME")));
  if (info.Name.empty()) info.Name = Trim(TextOf(Child(image, "NAME")));
  info.Description = Trim(TextOf(Child(image, "DISPLAYDESCRIPTION")));
  if (info.Description.empty()) info.Description = Trim(TextOf(Child(image, "DESCRIPTION")));
  info.TotalBytes = Number(Child(image, "TOTALBYTES"));
  info.HardLinkBytes = Number(Child(image, "HARDLINKBYTES"));
  info.DirCount = Number(Child(image, "DIRCOUNT"));
  info.FileCount = Number(Child(image, "FILECOUNT"));
  info.Modified = ModifiedOf(Child(image, "LASTMODIFICATIONTIME"));
  const Node* windows = Child(image, "WINDOWS");
  if (!windows) {
    // Without a WINDOWS element the fields below keep their defaults.
    info.NotClient = true;
    return;
  }
  info.SystemRoot = Trim(TextOf(Child(windows, "SYSTEMROOT")));
  info.EditionId = Trim(TextOf(Child(windows, "EDITIONID")));
  info.Is64Bit = Number(Child(windows, "ARCH")) > 0;
  const std::string type = Trim(TextOf(Child(windows, "INSTALLATIONTYPE")));
  info.IsServer = path::SameText(type, "Server");
  // Not the opposite of IsServer: a missing or different installation type sets NotClient and
  // leaves IsServer false.
  info.NotClient = !path::SameText(type, "Client");
  const Node* version = Child(windows, "VERSION");
  info.VersionMajor = ByteNumber(Child(version, "MAJOR"));
  info.VersionMinor = ByteNumber(Child(version, "MINOR"));
  info.DefaultLanguage = Trim(TextOf(Child(Child(windows, "LANGUAGES"), "DEFAULT")));
}

}  // namespace

bool ParseWimHeader(const std::string& bytes, WimHeader& header) {
  // The length test has to come first, because it covers the comparison and the fixed offsets
  // below, the last of which ends at byte 88. On failure the caller's header is unchanged.
  if (bytes.size() < kWimHeaderSize || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return false;
  header.imageCount = Le32(bytes, 44);
  header.xmlSize = Le32(bytes, 72);
  header.xmlOffset = Le64(bytes, 80);
  return true;
}

bool ReadWimHeader(const std::string& path, WimHeader& header) {
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return false;
  std::string bytes(kWimHeaderSize, '\0');
  if (!ReadFully(*file, bytes.data(), bytes.size())) return false;
  return ParseWimHeader(bytes, header);
}

// Looks at length and signature alone, so ReadImageList can still refuse a file that is accepted
// here.
bool IsWimFile(const std::string& path) {
  WimHeader header;
  return ReadWimHeader(path, header);
}

std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
        // U+1F600. The low half is then skipped, or the next round would take it for an unpaired
        // one.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        // Only this unit is replaced. The one after it is decoded by itself in the next round, so
        // a valid character there is kept.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // The mark is dropped at the very start only; the same code further on is text and stays.
    if (i == 0 && cp == 0xFEFF) continue;
    AppendUtf8(out, cp);
  }
  return out;
}

// Makes exactly count records, so the record of image n stands at position n - 1; a number the
// description lacks gets a record with default fields. The list is left empty on failure. The
// caller keeps count within kWimImageLimit, because Index is a byte.
bool ParseWimXml(const std::string& xml, uint32_t count, std::vector<TWimImageInfo>& images,
                 std::string& error) {
  images.clear();
  const int depth = NestingDepth(xml);
  if (depth < 0 || depth > kXmlDepthLimit) {
    error = depth < 0 ? "The image description carries a document type declaration"
                      : "The image description is nested too deeply";
    return false;
  }
  // The parser works in place on a zero-terminated copy; a zero inside the
  // text ends it there, as it would any reader of the description.
  std::vector<char> buffer(xml.begin(), xml.end());
  buffer.push_back('\0');
  // The parsed nodes point into buffer, which therefore has to outlive the document; FillRecord
  // copies the texts into strings.
  rapidxml::xml_document<char> document;
  try {
    document.parse<rapidxml::parse_default>(buffer.data());
  } catch (const rapidxml::parse_error& e) {
    error = std::string("The image description is not valid XML: ") + e.what();
    return false;
  } catch (const std::exception& e) {
    // parse_error derives from std::exception, so its handler has to stand first. This one takes
    // the rest, such as a failed allocation.
    error = std::string("The image description cannot be read: ") + e.what();
    return false;
  }
  const Node* root = document.first_node("WIM");
  if (!root) {
    error = "The image description has no WIM element";
    return false;
  }
  for (uint32_t index = 1; index <= count; ++index) {
    TWimImageInfo info;
    info.Index = static_cast<uint8_t>(index);
    if (const Node* image = ImageOfIndex(root, index)) {
      FillRecord(image, info);
      if (info.Name.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "Image Index %u", index);
        info.Name = name;
      }
    }
    images.push_back(std::move(info));
  }
  return true;
}

void TWinImagingClass::Clear() {
  images_.clear();
  imageCount_ = 0;
}

// Returns false so that callers can report and leave in one statement, and empties the list and
// the count so that no failed reading leaves partial results.
bool TWinImagingClass::Fail(const std::string& text) {
  LastError = text;
  images_.clear();
  imageCount_ = 0;
  return false;
}

// Goes from the file size to the header, then the description. Numbers taken from the header are
// checked against the limits and the file size before they decide an allocation or a seek.
bool TWinImagingClass::ReadImageList(const std::string& path) {
  Clear();
  LastError.clear();
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return Fail("Cannot open the image file " + path);
  const auto size = file->Size();
  std::string head(kWimHeaderSize, '\0');
  WimHeader header;
  if (!size || *size < kWimHeaderSize ||
      !ReadFully(*file, head.data(), head.size()) ||
      !ParseWimHeader(head, header))
    return Fail("Not a WIM image file: " + path);
  imageCount_ = header.imageCount;
  if (header.imageCount > kWimImageLimit)
    return Fail("The image file names " + std::to_string(header.imageCount) +
                " images, more than the " + std::to_string(kWimImageLimit) + " it may hold");
  if (header.xmlSize < 2) return Fail("The image file has no image description");
  if (header.xmlSize > kWimXmlLimit) return Fail("The image description is too large");
  // The offset is compared with the size first, so the subtraction cannot wrap, and no sum is
  // formed that could overflow. With a size of 1000 and an offset of 900, a description of 100
  // bytes fits and one of 102 does not.
  if (header.xmlOffset < kWimHeaderSize || header.xmlOffset > *size ||
      header.xmlSize > *size - header.xmlOffset)
    return Fail("The image description lies outside the file");
  // Rounded down to whole UTF-16 units, so 1001 becomes 1000. Sizes below 2 were refused above,
  // which leaves at least one unit.
  std::string raw(static_cast<size_t>(header.xmlSize & ~uint64_t{1}), '\0');
  if (!file->Seek(header.xmlOffset) || !ReadFully(*file, raw.data(), raw.size()))
    return Fail("The image description cannot be read");
  std::string error;
  if (!ParseWimXml(Utf16LeToUtf8(raw), header.imageCount, images_, error)) return Fail(error);
  return true;
}

bool TWinImagingClass::HandleMessage(platform::WimMessage& m) {
  auto& library = platform::Wimgapi();
  char line[64];
  switch (m.id) {
    case platform::kWimMsgText:
      library.DebugOutput("TEXT: " + m.text);
      break;
    case platform::kWimMsgProgress:
      ProgressText = m.text;
      Percent = static_cast<uint32_t>(m.number);
      RemainingMs = m.extra;
      if (OnProgress) OnProgress();
      break;
    case platform::kWimMsgProcess:
      // The counter stops at the limit, and from then on process messages raise neither progress
      // nor debug output.
      if (ProcessedFiles < kProcessReportLimit) {
        ++ProcessedFiles;
        ProgressText = m.text;
        if (OnProgress) OnProgress();
        library.DebugOutput("WIM_MSG_PROCESS FILEINFO: " + m.text);
      }
      break;
    case platform::kWimMsgSetRange:
      library.DebugOutput("WIM_MSG_SETRANGE " + std::to_string(m.number));
      break;
    case platform::kWimMsgError:
      // The buffer takes just the number; the message text, whose length is not known, is joined
      // as a string.
      std::snprintf(line, sizeof line, " [err = %u]", static_cast<uint32_t>(m.number));
      LastError = "ERROR: " + library.ErrorMessage(static_cast<uint32_t>(m.number)) + "\r\n\r\n" + m.text + line;
      break;
    case platform::kWimMsgRetry:
    case platform::kWimMsgInfo:
    // The braces give kind its own scope; without them the later case labels would jump over its
    // initialisation, which C++ forbids.
    case platform::kWimMsgWarning: {
      const char* kind = m.id == platform::kWimMsgRetry ? "RETRY: " : m.id == platform::kWimMsgInfo ? "INFO: " : "WARNING: ";
      std::snprintf(line, sizeof line, " [err = %u]", static_cast<uint32_t>(m.number));
      library.DebugOutput(kind + m.text + line);
      break;
    }
    case platform::kWimMsgFileInfo:
      library.DebugOutput("FILEINFO: " + m.text);
      break;
    default:
      library.DebugOutput(std::to_string(m.number));
      break;
  }
  // Returned for each kind of message, so a flag set at any time takes effect with the next
  // message, whatever it is.
  return Abort;
}

PWimImageInfo TWinImagingClass::Get(size_t position) {
  // Points into the vector: the next ReadImageList or Clear makes it invalid.
  return position < images_.size() ? &images_[position] : nullptr;
}

}  // namespace vbx

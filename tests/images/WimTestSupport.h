// Hand-made WIM files for tests: a header naming the images and an XML
// description placed after it, as the listing reads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "images/WinImagingClass.h"

namespace vbx::testing {

// Writes the lowest byte first and drops what doesn't fit: Le(0x1234, 2) gives the bytes 34 12. At
// most 8 bytes can be asked for.
inline std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Expects well-formed UTF-8 and checks nothing. The first byte of a character gives its length and
// its top bits; each following byte adds six more.
inline std::string Utf16(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    // Characters above U+FFFF need two units. U+1F600 leaves 0xF600 after the subtraction, which
    // gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += Le(0xD800 + (cp >> 10), 2);
      out += Le(0xDC00 + (cp & 0x3FF), 2);
    } else {
      out += Le(cp, 2);
    }
  }
  return out;
}

// A header naming `count` images and an XML description placed after it.
inline std::string MakeWim(uint32_t count, const std::string& xmlUtf16, uint64_t offset = kWimHeaderSize,
                    int64_t sizeOverride = -1) {
  std::string bytes("MSWIM\0\0\0", 8);
  bytes.resize(kWimHeaderSize, '\0');
  bytes.replace(44, 4, Le(count, 4));
  // A sizeOverride of 0 or more makes the header claim a size that differs from the real XML, for
  // tests of damaged files.
  bytes.replace(72, 4, Le(sizeOverride >= 0 ? static_cast<uint64_t>(sizeOverride) : xmlUtf16.size(), 4));
  bytes.replace(80, 8, Le(offset, 8));
  // Fills the gap up to a later offset, so the XML really starts where the header says.
  if (offset > bytes.size()) bytes.resize(offset, '\0');
  return bytes + xmlUtf16;
}

// The name is put into the XML unchanged, so it must hold no markup characters such as & or <.
struct WimImageSpec {
  std::string name;
  uint64_t totalBytes = 0;
  int major = 10, minor = 0;
  bool server = false;
  uint64_t modifiedTicks = 0;  // FILETIME (UTC); 0: none
};

// A WIM file holding the images' descriptions (no image data).
inline std::string MakeWimOf(const std::vector<WimImageSpec>& images) {
  auto hex = [](uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return std::string(text);
  };
  // These three bytes are the UTF-8 byte order mark; Utf16 turns them into FF FE at the start of
  // the description.
  std::string xml = "\xEF\xBB\xBF<WIM>";
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& im = images[i];
    xml += "<IMAGE INDEX=\"" + std::to_string(i + 1) + "\"><NAME>" + im.name + "</NAME><TOTALBYTES>" +
           std::to_string(im.totalBytes) + "</TOTALBYTES>";
    // The 64-bit time is split into two 32-bit halves written in hexadecimal. For 0 the element is
    // left out.
    if (im.modifiedTicks)
      xml += "<LASTMODIFICATIONTIME><HIGHPART>" + hex(static_cast<uint32_t>(im.modifiedTicks >> 32)) +
             "</HIGHPART><LOWPART>" + hex(static_cast<uint32_t>(im.modifiedTicks)) +
             "</LOWPART></LASTMODIFICATIONTIME>";
    xml += std::string("<WINDOWS><INSTALLATIONTYPE>") + (im.server ? "Server" : "Client") +
           "</INSTALLATIONTYPE><VERSION><MAJOR>" + std::to_string(im.major) + "</MAJOR><MINOR>" +
           std::to_string(im.minor) + "</MINOR></VERSION></WINDOWS></IMAGE>";
  }
  xml += "</WIM>";
  return MakeWim(static_cast<uint32_t>(images.size()), Utf16(xml));
}

}  // namespace vbx::testing

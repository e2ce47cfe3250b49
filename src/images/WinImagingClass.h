// Lists the images of a WIM, ESD or SWM file by reading the file's header and
// its XML description directly, without any system library: only the 248
// header bytes and the description are read, never the image data, so a
// multi-gigabyte file lists as fast as a small one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/Wimgapi.h"

namespace vbx {

inline constexpr size_t kWimHeaderSize = 248;
// The largest XML description a file may carry; real ones are a few KiB.
inline constexpr uint64_t kWimXmlLimit = 64ull << 20;
// Images are numbered in a byte.
inline constexpr uint32_t kWimImageLimit = 255;

struct TWimImageInfo {
  uint8_t Index = 0;  // 1-based
  std::string Name, Description;
  uint64_t TotalBytes = 0, HardLinkBytes = 0;
  uint8_t VersionMajor = 0, VersionMinor = 0;
  bool IsServer = false, Is64Bit = false;
  std::string DefaultLanguage, SystemRoot, EditionId;
  bool NotClient = false;
  uint64_t DirCount = 0, FileCount = 0;
  platform::LocalTime Modified;  // all zero when missing or not convertible
};
using PWimImageInfo = TWimImageInfo*;

// The fields of the 248-byte header that the listing uses.
struct WimHeader {
  uint32_t imageCount = 0;
  uint64_t xmlSize = 0;
  uint64_t xmlOffset = 0;
};

// True when the 248 bytes start with the signature "MSWIM\0\0\0".
bool ParseWimHeader(const std::string& bytes, WimHeader& header);
// The header of the file; false when it is not an image file.
bool ReadWimHeader(const std::string& path, WimHeader& header);
// True when the file is at least 248 bytes long and starts with the signature.
bool IsWimFile(const std::string& path);

// UTF-16LE bytes to UTF-8; a byte-order mark is dropped, unpaired surrogates
// become U+FFFD, an odd last byte is ignored.
std::string Utf16LeToUtf8(const std::string& bytes);

// Fills the records of images 1..count from the XML description (UTF-8).
// False with the reason when the text is not well-formed XML.
bool ParseWimXml(const std::string& xml, uint32_t count, std::vector<TWimImageInfo>& images,
                 std::string& error);

class TWinImagingClass {
 public:
  TWinImagingClass() = default;
  // The path of the imaging library in the tool directory.
  explicit TWinImagingClass(std::string wimgapiPath) : WimgapiPath(std::move(wimgapiPath)) {}

  std::string WimgapiPath;
  std::string LastError;

  // Empties the list, then fills it from the file; true when the file is an
  // image file and its XML description parsed.
  bool ReadImageList(const std::string& path);
  // The image count of the header read last.
  uint32_t ImageCount() const { return imageCount_; }
  // Position 0-based; null beyond the end.
  PWimImageInfo Get(size_t position);
  size_t Count() const { return images_.size(); }
  void Clear();

  // The imaging library's messages, as the containers this object owns pass
  // them on; true asks the library to abort (the abort flag).
  bool HandleMessage(platform::WimMessage& message);
  std::function<void()> OnProgress;
  bool Abort = false;
  // What the progress messages said last.
  std::string ProgressText;
  uint32_t Percent = 0;
  uint64_t RemainingMs = 0;
  uint32_t ProcessedFiles = 0;
  static constexpr uint32_t kProcessReportLimit = 1000;

 private:
  bool Fail(const std::string& text);
  std::vector<TWimImageInfo> images_;
  uint32_t imageCount_ = 0;
};

}  // namespace vbx

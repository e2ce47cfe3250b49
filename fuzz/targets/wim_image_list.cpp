// The image list of a WIM, ESD or SWM file: the 248-byte header and the UTF-16
// XML description, read through the file seam from whatever bytes the file holds.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "images/WinImagingClass.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  fuzzing::Machine m;
  m.fake.files.AddFile("C:\\img\\x.wim", bytes);

  TWinImagingClass wim;
  const bool listed = wim.ReadImageList("C:\\img\\x.wim");
  fuzzing::Expect(IsWimFile("C:\\img\\x.wim") || !listed, "only image files are listed");
  if (listed) {
    fuzzing::Expect(wim.Count() == wim.ImageCount(), "one record per image of the header");
    fuzzing::Expect(wim.Count() <= kWimImageLimit, "at most 255 images");
    for (size_t i = 0; i < wim.Count(); ++i)
      fuzzing::Expect(wim.Get(i) && wim.Get(i)->Index == i + 1, "records are in index order");
    fuzzing::Expect(wim.Get(wim.Count()) == nullptr, "nothing beyond the end");
  } else {
    fuzzing::Expect(wim.Count() == 0 && !wim.LastError.empty(), "a refusal leaves no list and says why");
  }

  // The same bytes as a description on their own, as text and as UTF-16.
  std::vector<TWimImageInfo> images;
  std::string error;
  const bool parsed = ParseWimXml(bytes, 3, images, error);
  fuzzing::Expect(parsed ? images.size() == 3 : !error.empty(), "a description parses whole or says why");
  ParseWimXml(Utf16LeToUtf8(bytes), 2, images, error);
  return 0;
}

// What the restore-point tests of the program look at: files and the image
// names of a WIM file as the program's own reader lists them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "images/WinImagingClass.h"
#include "platform/win32/ShadowCopyTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {

inline bool Exists(const std::string& p) {
  return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes every folder of a path that ends in a delimiter; true when it exists.
inline bool ForceFolder(const std::string& folder) {
  for (size_t at = folder.find('\\', 3); at != std::string::npos; at = folder.find('\\', at + 1))
    CreateDirectoryW(win32::Widen(folder.substr(0, at)).c_str(), nullptr);
  return Exists(folder);
}

inline std::vector<std::string> ImageNames(const std::string& wim) {
  TWinImagingClass reader;
  std::vector<std::string> names;
  if (!reader.ReadImageList(wim)) return {"<unreadable>"};
  for (size_t i = 0; i < reader.Count(); ++i) names.push_back(reader.Get(i)->Name);
  return names;
}

}  // namespace vbx::testing

// UTF-8 <-> UTF-16 and code-page conversions at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

namespace vbx::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// A file path for the wide file calls: a long absolute path (a drive path or
// a share) gets the "\\?\" prefix so that it may exceed MAX_PATH.
std::wstring FilePath(std::string_view utf8);
// Bytes in a code page (CP_ACP, CP_OEMCP, ...) to UTF-8 and back.
std::string CodePageToUtf8(std::string_view bytes, unsigned codePage);
std::string Utf8ToCodePage(std::string_view utf8, unsigned codePage);
// The system's message text for an error code, without the trailing line break.
std::string SystemMessage(unsigned long code);

}  // namespace vbx::win32

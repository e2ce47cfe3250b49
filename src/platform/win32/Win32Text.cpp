/*
 * Converts text between UTF-8, UTF-16 and code pages, and prepares paths and error texts for the
 * wide Win32 calls. Each conversion calls the system twice, first to measure and then to fill a
 * string of that size. Lengths are passed explicitly, so no terminator is counted and embedded
 * zeros survive. Code pages are reached by way of UTF-16, using Widen or Narrow for the UTF-8
 * half.
 */
#include "platform/win32/Win32Text.h"

#include <windows.h>

namespace vbx::win32 {

std::wstring Widen(std::string_view utf8) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string CodePageToUtf8(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

std::string Utf8ToCodePage(std::string_view utf8, unsigned codePage) {
  std::wstring wide = Widen(utf8);
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring FilePath(std::string_view utf8) {
  // MAX_PATH is 260, so paths below 248 characters return unchanged; CreateDirectoryW accepts no
  // longer ones without the prefix.
  std::wstring wide = Widen(utf8);
  // Short paths keep the system's normal parsing (relative parts, "/").
  if (wide.size() < MAX_PATH - 12) return wide;
  // The prefix switches off the system's path parsing, which would otherwise accept forward
  // slashes.
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  if (wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\') return L"\\\\?\\" + wide;
  if (wide.size() > 2 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] != L'?' && wide[2] != L'.')
    return L"\\\\?\\UNC\\" + wide.substr(2);
  return wide;
}

std::string SystemMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  // The system allocated this buffer, so LocalFree must release it after the copy.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "System error " + std::to_string(code);
  return Narrow(text);
}

}  // namespace vbx::win32

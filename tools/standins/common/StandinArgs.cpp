#include "StandinArgs.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32/Win32Text.h"

namespace vbx::standin {

using win32::Narrow;
using win32::Widen;

namespace {

// The variable's whole value; empty when it is not set.
std::wstring Environment(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD size = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) return {};
    // On success the size excludes the terminator, otherwise it is the room needed including it.
    // For 100 characters the first call returns 101, and the second returns 100 and fits.
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);
  }
}

}  // namespace

std::vector<std::string> Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(Narrow(argv[i]));
  return out;
}

std::string ModeAsSet() { return Narrow(Environment(L"VBX_STANDIN_MODE")); }

void AppendLog(const std::string& line) {
  const std::wstring file = Environment(L"VBX_STANDIN_LOG");
  if (file.empty()) return;
  // Several stand-ins append to one log while a test reads it: every handle
  // shares both ways, and an opener that still holds it exclusively (an
  // older reader) is waited for instead of the line being lost.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200; ++attempt) {
    h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
    Sleep(25);
  }
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void LogArguments(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  // An empty argument stays visible as [].
  for (const auto& arg : args) line += " [" + arg + "]";
  AppendLog(line);
}

void BinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Piped output is buffered, so without the flush text printed before an endless Sleep would
  // never arrive.
  std::fflush(stdout);
}

void PrintOem(const std::string& text) {
  const std::wstring wide = Widen(text);
  std::string bytes;
  // WideCharToMultiByte rejects a zero length, so empty text skips both the measuring and the
  // converting call.
  if (!wide.empty()) {
    const int size = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    bytes.resize(size > 0 ? size : 0);
    if (size > 0)
      WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr, nullptr);
  }
  Print(bytes);
}

}  // namespace vbx::standin

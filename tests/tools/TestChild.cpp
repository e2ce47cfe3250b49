// A child program for the runner tests. Arguments, in any order:
//   sleep=MS      wait before anything else
//   out=TEXT      write TEXT to standard output
//   err=TEXT      write TEXT to standard error
//   bulk=BYTES    write BYTES bytes ("0123456789" repeated) to standard output
//   exit=CODE     end with this exit code (default 0)
//   cwd=FILE      write the current folder into FILE
// With the environment variable VBX_CHILD_CWD_FILE set, the current folder is
// also written to that file (for command lines that are only the program path).
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void WriteAll(HANDLE h, const std::string& s) {
  DWORD written = 0;
  size_t done = 0;
  while (done < s.size()) {
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &written, nullptr))
      return;
    done += written;
  }
}

std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void WriteCurrentDir(const wchar_t* file) {
  wchar_t dir[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, dir);
  HANDLE f = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  WriteAll(f, Narrow(dir));
  CloseHandle(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  unsigned exitCode = 0;
  if (const wchar_t* file = _wgetenv(L"VBX_CHILD_CWD_FILE")) WriteCurrentDir(file);
  for (int i = 1; i < argc; ++i) {
    std::string arg = Narrow(argv[i]);
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "sleep") {
      Sleep(static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)));
    } else if (key == "out") {
      WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), value);
    } else if (key == "err") {
      WriteAll(GetStdHandle(STD_ERROR_HANDLE), value);
    } else if (key == "bulk") {
      size_t n = std::strtoul(value.c_str(), nullptr, 10);
      std::string block;
      while (block.size() < n) block += "0123456789";
      block.resize(n);
      WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), block);
    } else if (key == "exit") {
      exitCode = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "cwd") {
      WriteCurrentDir(argv[i] + 4);
    }
  }
  return static_cast<int>(exitCode);
}

// Shared pieces of the Windows tests: the real platform installed, a scratch
// folder of the test's own, and the child program beside the test executable.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>

#include "core/FileHelpers.h"
#include "core/ShellHelpers.h"
#include "core/Path.h"
#include "disk/SimulationLayer.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {

inline std::string ExeDir() {
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return path::ExtractFileDir(win32::Narrow(buffer));
}

inline std::string ChildPath() { return path::Join(ExeDir(), "vbx_testchild.exe"); }

// How many processes of that program file name run now, anywhere in the
// prefix; -1 when the list cannot be had.
inline int RunningProcesses(const wchar_t* exeName) {
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, exeName) == 0) ++count;
  CloseHandle(snapshot);
  return count;
}

inline void WriteFileBytes(const std::string& file, const std::string& bytes) {
  HANDLE h = CreateFileW(win32::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << file;
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

inline std::string ReadFileBytes(const std::string& file) {
  // Shares writing: stand-ins append to the logs this reads while it reads.
  HANDLE h = CreateFileW(win32::Widen(file).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

// Deletes a folder and everything in it (read-only and hidden files too).
inline void RemoveTree(const std::string& folder) {
    if (GetFileAttributesW(win32::Widen(folder).c_str()) == INVALID_FILE_ATTRIBUTES) return;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(win32::Widen(folder + "\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = win32::Narrow(d.cFileName);
        if (name == "." || name == "..") continue;
        const std::string p = folder + "\\" + name;
        SetFileAttributesW(win32::Widen(p).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(p);
        else DeleteFileW(win32::Widen(p).c_str());
      } while (FindNextFileW(h, &d));
      FindClose(h);
    }
  SetFileAttributesW(win32::Widen(folder).c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(win32::Widen(folder).c_str());
}

// A fresh scratch folder per test, removed afterwards. Its name holds a blank,
// as the temporary folder of Windows XP does ("Documents and Settings", "Local
// Settings"), so every path a test hands to a tool tries the tool's quoting.
class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::InstallWin32Platform();
    disk::LaySimulatedDisks();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = path::Join(platform::Env().TempDir(),
                      std::string("vbx test ") + info->test_suite_name() + "_" + info->name() + "_" +
                          std::to_string(GetCurrentProcessId()));
    for (char& c : dir_)
      if (c == '/') c = '_';
    DeleteTree(dir_);
    ASSERT_TRUE(CreateDirectoryW(win32::Widen(dir_).c_str(), nullptr)) << dir_;
  }
  void TearDown() override { DeleteTree(dir_); }

  std::string Dir() const { return dir_; }
  std::string In(const std::string& name) const { return path::Join(dir_, name); }
  void MakeDir(const std::string& name) const {
    CreateDirectoryW(win32::Widen(In(name)).c_str(), nullptr);
  }

 private:
  std::string dir_;
};

}  // namespace vbx::testing

// Shell execution, file operations, links, privileges and top-level windows.
#include <windows.h>
#include <tlhelp32.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// COM for the life of the object, on this thread.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(CoInitialize(nullptr))) {}
  ~ComScope() {
    if (ok_) CoUninitialize();
  }

 private:
  bool ok_;
};

template <typename T>
class ComPtr {
 public:
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The shell's delete by hand: under wine the shell's operation, given a tree
// that holds a path beyond MAX_PATH, goes astray and empties the current
// folder instead, and on Windows it cannot reach such paths at all. Read-only,
// hidden and system entries go too; a junction or symbolic link is removed as
// a link, never followed. True when everything named is gone.
bool RemoveEntry(const std::string& path, DWORD attributes);

// Every entry of the folder that the pattern matches.
bool RemoveMatches(const std::string& folder, const std::string& pattern) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(FilePath(folder + "\\" + pattern).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool ok = true;
  do {
    const std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    ok = RemoveEntry(folder + "\\" + Narrow(name), d.dwFileAttributes) && ok;
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return ok;
}

bool RemoveEntry(const std::string& path, DWORD attributes) {
  const std::wstring wide = FilePath(path);
  if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(wide.c_str()) != 0;
  const bool emptied = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || RemoveMatches(path, "*");
  return RemoveDirectoryW(wide.c_str()) != 0 && emptied;
}

// A folder or file, or the entries a wildcard in the last part matches.
bool DeletePaths(std::string target) {
  while (target.size() > 3 && (target.back() == '\\' || target.back() == '/')) target.pop_back();
  if (target.empty()) return false;
  const size_t cut = target.find_last_of("\\/");
  if (target.find_first_of("*?", cut == std::string::npos ? 0 : cut) == std::string::npos) {
    // A whole drive is never removed as one tree.
    if (target.size() <= 3 && target.size() >= 2 && target[1] == ':') return false;
    const DWORD attributes = GetFileAttributesW(FilePath(target).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && RemoveEntry(target, attributes);
  }
  // Relative wildcards are refused: the current folder is nobody's to empty.
  if (cut == std::string::npos) return false;
  return RemoveMatches(target.substr(0, cut), target.substr(cut + 1));
}

// The copy of the shell's file operation for one source, done with
// CopyFileExW: under wine the shell's operation costs several times a plain
// copy loop, and on Windows it adds per-file work the program does not need.
// The rules are the shell's: a last path part with a wildcard copies what it
// matches into the destination folder (made when missing); a folder or file
// copied to an existing folder lands inside it under its own name, to any
// other name becomes that name; existing files are overwritten (read-only,
// hidden and system ones too). The first failure ends the copy with false.
class TreeCopier {
 public:
  bool Copy(std::wstring from, std::wstring to) {
    Trim(from);
    Trim(to);
    if (from.empty() || to.empty()) return false;
    const size_t cut = from.find_last_of(L"\\/");
    const std::wstring last = cut == std::wstring::npos ? from : from.substr(cut + 1);
    if (last.find_first_of(L"*?") != std::wstring::npos) {
      const std::wstring folder = cut == std::wstring::npos ? L"." : from.substr(0, cut);
      if (!IsFolder(folder) || !MakeFolders(to)) return false;
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileW(from.c_str(), &found);
      if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
      bool ok = true;
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        ok = CopyEntry(folder + L"\\" + name, to + L"\\" + name, found.dwFileAttributes);
      } while (ok && FindNextFileW(find, &found));
      FindClose(find);
      return ok;
    }
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    std::wstring target = to;
    if (IsFolder(to)) target += L"\\" + last;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      const size_t parent = target.find_last_of(L"\\/");
      if (parent != std::wstring::npos && !MakeFolders(target.substr(0, parent))) return false;
    }
    return CopyEntry(from, target, attributes);
  }

 private:
  static void Trim(std::wstring& p) {
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  }
  static bool IsFolder(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  static bool MakeFolders(const std::wstring& p) {
    if (IsFolder(p) || (p.size() <= 3 && p.size() >= 2 && p[1] == L':')) return IsFolder(p);
    const size_t cut = p.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0 && !MakeFolders(p.substr(0, cut))) return false;
    return CreateDirectoryW(p.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  }
  // A folder never goes into itself or below itself.
  static bool Inside(const std::wstring& inner, const std::wstring& outer) {
    if (inner.size() < outer.size()) return false;
    if (lstrcmpiW(inner.substr(0, outer.size()).c_str(), outer.c_str()) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == L'\\';
  }

  bool CopyEntry(const std::wstring& from, const std::wstring& to, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return CopyOne(from, to);
    if (Inside(to, from)) return false;
    if (!IsFolder(to)) {
      if (!CreateDirectoryW(to.c_str(), nullptr)) return false;
      SetFileAttributesW(to.c_str(), attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                   FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    bool ok = true;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      ok = CopyEntry(from + L"\\" + name, to + L"\\" + name, found.dwFileAttributes);
    } while (ok && FindNextFileW(find, &found));
    FindClose(find);
    return ok;
  }

  static bool CopyOne(const std::wstring& from, const std::wstring& to) {
    const DWORD existing = GetFileAttributesW(to.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if (existing & FILE_ATTRIBUTE_DIRECTORY) return false;
      if (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
        SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    return CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0) != 0;
  }
};

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<platform::TopWindow>*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  list->push_back({reinterpret_cast<uintptr_t>(hwnd), pid, IsWindowVisible(hwnd) != 0,
                   IsWindowEnabled(hwnd) != 0});
  return TRUE;
}

class Win32Shell : public platform::IShell {
 public:
  intptr_t Execute(const std::string& verb, const std::string& file, const std::string& params,
                   const std::string& dir, int show) override {
    std::wstring wverb = Widen(verb), wfile = Widen(file), wparams = Widen(params),
                 wdir = Widen(dir);
    HINSTANCE result = ShellExecuteW(nullptr, verb.empty() ? nullptr : wverb.c_str(), wfile.c_str(),
                                     params.empty() ? nullptr : wparams.c_str(),
                                     dir.empty() ? nullptr : wdir.c_str(), show);
    return reinterpret_cast<intptr_t>(result);
  }

  bool CopyTree(const std::string& source, const std::string& destination) override {
    return TreeCopier().Copy(Widen(source), Widen(destination));
  }

  bool DeleteTree(const std::string& folder) override { return DeletePaths(folder); }

  bool CreateLink(const platform::ShortcutSpec& link) override {
    ComScope com;
    ComPtr<IShellLinkW> shellLink;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(shellLink.out()))))
      return false;
    shellLink->SetPath(Widen(link.target).c_str());
    shellLink->SetDescription(Widen(link.description).c_str());
    shellLink->SetWorkingDirectory(Widen(link.workDir).c_str());
    shellLink->SetArguments(Widen(link.arguments).c_str());
    if (!link.iconFile.empty() && link.iconIndex >= 0)
      shellLink->SetIconLocation(Widen(link.iconFile).c_str(), link.iconIndex);
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()))))
      return false;
    return SUCCEEDED(file->Save(Widen(link.linkPath).c_str(), TRUE));
  }

  std::string LinkTarget(const std::string& linkPath) override {
    ComScope com;
    ComPtr<IShellLinkW> shellLink;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(shellLink.out()))))
      return {};
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out()))) ||
        FAILED(file->Load(Widen(linkPath).c_str(), STGM_READ)))
      return {};
    wchar_t target[MAX_PATH] = {};
    if (FAILED(shellLink->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH))) return {};
    return Narrow(target);
  }

  std::optional<std::string> AdjustPrivilege(const std::string& name, bool enable) override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
      return SystemMessage(GetLastError());
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    DWORD error = 0;
    if (!LookupPrivilegeValueW(nullptr, Widen(name).c_str(), &tp.Privileges[0].Luid)) {
      error = GetLastError();
    } else {
      // Success of the call is not enough: a privilege the token lacks sets 1300.
      AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
      error = GetLastError();
    }
    CloseHandle(token);
    if (error != ERROR_SUCCESS) return SystemMessage(error);
    return std::nullopt;
  }

  std::vector<platform::TopWindow> TopLevelWindows() override {
    std::vector<platform::TopWindow> list;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&list));
    return list;
  }

  std::optional<std::string> WindowTitle(uintptr_t window) override {
    HWND hwnd = reinterpret_cast<HWND>(window);
    if (!IsWindow(hwnd)) return std::nullopt;
    // For a window of another process this reads the stored caption.
    wchar_t buffer[512] = {};
    GetWindowTextW(hwnd, buffer, 512);
    return Narrow(buffer);
  }

  bool SetWindowTitle(uintptr_t window, const std::string& title) override {
    HWND hwnd = reinterpret_cast<HWND>(window);
    if (!IsWindow(hwnd)) return false;
    // Sent with a limit: an owner that does not answer never holds the caller.
    const std::wstring text = Widen(title);
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                               SMTO_ABORTIFHUNG | SMTO_NORMAL, 200, &result) != 0 &&
           result != 0;
  }

  void BringToFront(uintptr_t window) override {
    HWND hwnd = reinterpret_cast<HWND>(window);
    HWND foreground = GetForegroundWindow();
    DWORD foregroundThread = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    DWORD windowThread = GetWindowThreadProcessId(hwnd, nullptr);
    if (foregroundThread && foregroundThread != windowThread) {
      AttachThreadInput(foregroundThread, windowThread, TRUE);
      BringWindowToTop(hwnd);
      SetForegroundWindow(hwnd);
      AttachThreadInput(foregroundThread, windowThread, FALSE);
    } else {
      BringWindowToTop(hwnd);
      SetForegroundWindow(hwnd);
    }
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  }

  void QuitApplication() override { PostQuitMessage(0); }

  uintptr_t FindWindowOfClass(const std::string& className) override {
    return reinterpret_cast<uintptr_t>(FindWindowW(Widen(className).c_str(), nullptr));
  }

  void RestoreWindow(uintptr_t window) override {
    SendMessageW(reinterpret_cast<HWND>(window), WM_SYSCOMMAND, SC_RESTORE, 0);
  }

  void ShowMessage(const std::string& text, const std::string& caption,
                   platform::MessageIcon icon) override {
    UINT flags = MB_OK | MB_TASKMODAL;
    switch (icon) {
      case platform::MessageIcon::Information: flags |= MB_ICONINFORMATION; break;
      case platform::MessageIcon::Warning: flags |= MB_ICONWARNING; break;
      case platform::MessageIcon::Error: flags |= MB_ICONERROR; break;
    }
    MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), flags);
  }

  bool Confirm(const std::string& text, const std::string& caption) override {
    return MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL) == IDYES;
  }

  bool RestartComputer() override {
    if (AdjustPrivilege("SeShutdownPrivilege", true)) return false;
    return ExitWindowsEx(EWX_REBOOT, 0) != 0;
  }

  int RestartDesktopShell() override {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int ended = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (lstrcmpiW(entry.szExeFile, L"explorer.exe") != 0) continue;
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
      if (!process) continue;
      if (TerminateProcess(process, 1)) ++ended;
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    return ended;
  }
};

}  // namespace

platform::IShell& ShellPart() {
  static Win32Shell instance;
  return instance;
}

}  // namespace vbx::win32

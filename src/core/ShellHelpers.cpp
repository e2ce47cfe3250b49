/*
 * Wraps the platform shell for opening files and folders, making and resolving shortcuts, raising
 * windows and switching privileges, and keeps the process-wide list of exit hooks. Hooks are
 * stored under ids behind one mutex. Both ways of ending the process drain that list first, so
 * cleanup registered elsewhere runs before the process goes.
 */
#include "core/ShellHelpers.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Path.h"
#include "platform/Platform.h"

namespace vbx {
namespace {

using platform::Shell;

// ShellExecute convention: values up to 32 are error codes, so 32 itself is a failure and 33 a
// success.
bool ShellSucceeded(intptr_t result) { return result > 32; }

// Replaces every " (x86)\" by "\", ignoring case.
std::string DropX86Folder(const std::string& target) {
  static const std::string kPart = " (x86)\\";
  // Only the search uses the lowered copy. ASCII folding keeps the length, so its positions fit
  // target, whose own casing is copied: "C:\Program Files (X86)\App" gives "C:\Program Files\App".
  const std::string lower = path::LowerAscii(target);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = lower.find(kPart, pos)) != std::string::npos; pos = hit + kPart.size())
    out.append(target, pos, hit - pos).append("\\");
  out.append(target, pos, std::string::npos);
  return out;
}

struct ExitHooks {
  std::mutex lock;
  int lastId = 0;
  std::vector<std::pair<int, std::function<void()>>> hooks;
};

ExitHooks& Hooks() {
  static ExitHooks hooks;
  return hooks;
}

}  // namespace

int AddExitHook(std::function<void()> hook) {
  auto& h = Hooks();
  std::lock_guard<std::mutex> guard(h.lock);
  // Ids count up from 1 and are not reused after a removal, so a stale id cannot remove a later
  // hook.
  h.hooks.emplace_back(++h.lastId, std::move(hook));
  return h.lastId;
}

void RemoveExitHook(int id) {
  auto& h = Hooks();
  std::lock_guard<std::mutex> guard(h.lock);
  for (auto it = h.hooks.begin(); it != h.hooks.end(); ++it) {
    if (it->first == id) {
      h.hooks.erase(it);
      return;
    }
  }
}

void RunExitHooks() {
  std::vector<std::pair<int, std::function<void()>>> due;
  {
    auto& h = Hooks();
    std::lock_guard<std::mutex> guard(h.lock);
    // Taking the list out under the lock lets the hooks run without it, so a hook may add or
    // remove hooks without deadlocking. It also means a second call does not repeat them.
    due.swap(h.hooks);
  }
  // Last added runs first, so a hook can still rely on what was registered before it.
  for (auto it = due.rbegin(); it != due.rend(); ++it) it->second();
}

void ExitProcessNow(uint32_t code) {
  RunExitHooks();
  platform::Processes().ExitNow(code);
  std::abort();  // not reached
}

bool ShellOpen(const std::string& target) {
  return ShellSucceeded(Shell().Execute("", target, "", "", platform::kSwShow));
}

bool OpenFolder(const std::string& folder) {
  if (!platform::Files().DirExists(folder)) return false;
  return ShellSucceeded(Shell().Execute("explore", folder, "", "", platform::kSwShowNormal));
}

bool SelectInExplorer(const std::string& file) {
  if (!platform::Files().FileExists(file)) return false;
  return ShellSucceeded(
      Shell().Execute("open", "explorer", "/n, /e, /select, " + file, "", platform::kSwShowNormal));
}

bool CreateShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& description, const std::string& workDir,
                    const std::string& arguments, const std::string& iconFile, int iconIndex) {
  platform::ShortcutSpec link;
  link.linkPath = linkPath;
  link.target = target;
  link.description = description;
  link.workDir = workDir;
  link.arguments = arguments;
  if (!iconFile.empty() && iconIndex >= 0) {
    link.iconFile = iconFile;
    link.iconIndex = iconIndex;
  }
  return Shell().CreateLink(link);
}

std::string ResolveShortcut(const std::string& linkPath) {
  std::string target = Shell().LinkTarget(linkPath);
  // The rewritten path is returned without a check that it exists.
  if (target.empty() || platform::Files().Exists(target)) return target;
  return DropX86Folder(target);
}

void SetPrivilege(const std::string& name, bool enable) {
  if (!platform::Env().Version().nt) return;
  if (auto error = Shell().AdjustPrivilege(name, enable)) throw PrivilegeError(*error);
}

void ForceForeground(uintptr_t window) {
  if (window) Shell().BringToFront(window);
}

uintptr_t FindProcessWindow(uint32_t processId) {
  if (processId == 0) return 0;
  for (const auto& w : Shell().TopLevelWindows())
    if (w.processId == processId && w.visible && w.enabled) return w.handle;
  return 0;
}

bool LaunchAndExit(const std::string& program, const std::string& params) {
  // Runs before the launch, so the hooks are spent even when the launch fails and false is
  // returned.
  RunExitHooks();
  const intptr_t result = Shell().Execute("", program, params, path::ExtractFileDir(program),
                                          platform::kSwShowNormal);
  if (!ShellSucceeded(result)) return false;
  // Below major version 6 the caller gets true back and must unwind by itself; from 6 on, success
  // does not return.
  if (platform::Env().Version().major < 6) {
    Shell().QuitApplication();
    return true;
  }
  ExitProcessNow(0);
}

}  // namespace vbx

// The online seams over WinINet and the Win32 file calls.
#pragma once

#include <memory>

#include "platform/Download.h"

namespace vbx::win32 {

// HTTP and HTTPS GETs and form POSTs through WinINet: one session per request with its
// time-outs, "Range" for resumes, no cache, certificate errors not ignored.
std::unique_ptr<online::IHttpTransport> NewWinInetTransport();
// MoveFileExW, CopyFileW and SetFileTime.
std::unique_ptr<online::IFileOps> NewWin32FileOps();

}  // namespace vbx::win32

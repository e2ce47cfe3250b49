/*
 * Performs HTTP GETs and POSTs through WinINet and moves, copies and dates files through Win32,
 * behind the online interfaces. Get and Post each open a session, send the request and pass the
 * handles to a stream, from which the caller then takes status, headers and body. A failure before
 * that point gives a null stream and a code in the error argument; a failed read gives -1, with
 * the code kept in the stream. Abort may come from another thread while a read is waiting, so the
 * stream's handles are guarded by a mutex and its abort flag is atomic.
 */
#include "platform/win32/Win32Download.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// WinINet counts this buffer in bytes, both going in and coming out, and on success leaves the
// terminator out of the count. "text/html" comes back as size 18, hence a view of 9 characters. A
// missing header, or one too long for the buffer, gives an empty string.
std::string QueryText(HINTERNET request, DWORD what) {
  wchar_t buffer[512];
  DWORD size = sizeof buffer;
  DWORD index = 0;
  if (!HttpQueryInfoW(request, what, buffer, &size, &index)) return {};
  return Narrow(std::wstring_view(buffer, size / sizeof(wchar_t)));
}

// Owns both handles from construction on; whoever creates the stream must not close them
// afterwards.
class WinInetStream : public online::IHttpStream {
 public:
  WinInetStream(HINTERNET session, HINTERNET request) : session_(session), request_(request) {}
  ~WinInetStream() override { Close(); }

  int Status() override {
    DWORD status = 0, size = sizeof status;
    // Asks for the status as a number rather than text. 0 stands for "no status", for instance
    // after Abort has closed the request.
    if (!HttpQueryInfoW(Handle(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                        nullptr))
      return 0;
    return static_cast<int>(status);
  }
  std::string ContentType() override { return QueryText(Handle(), HTTP_QUERY_CONTENT_TYPE); }
  std::optional<uint64_t> ContentLength() override {
    // Read as text because the numeric form of the query is 32 bits wide; a length of 5368709120
    // (5 GiB) would not fit. An absent header and one without leading digits both give nullopt, so
    // callers can tell "unknown" from a length of 0.
    const std::string text = QueryText(Handle(), HTTP_QUERY_CONTENT_LENGTH);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return value;
  }
  std::string ContentRange() override { return QueryText(Handle(), HTTP_QUERY_CONTENT_RANGE); }
  int64_t Read(void* buffer, size_t count) override {
    if (aborted_) {
      error_ = ERROR_INTERNET_OPERATION_CANCELLED;
      return -1;
    }
    DWORD got = 0;
    // InternetReadFile takes a 32-bit count, so larger requests are cut to 0x7FFFFFFF. The caller
    // must go by the returned count, which may be smaller than asked; 0 marks the end of the body.
    const DWORD ask = static_cast<DWORD>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count);
    if (!InternetReadFile(Handle(), buffer, ask, &got)) {
      // A read broken off by Abort fails with whatever error the closed handle causes; the flag
      // turns that into a plain "cancelled".
      error_ = aborted_ ? ERROR_INTERNET_OPERATION_CANCELLED : GetLastError();
      return -1;
    }
    return got;
  }
  uint32_t ErrorCode() override { return error_; }
  // Closing the handles makes a blocked read return at once.
  void Abort() override {
    // Set before the handles close, so that a read woken by the closing already finds the flag and
    // reports a cancellation.
    aborted_ = true;
    Close();
  }

 private:
  // Copies the handle under the lock but lets go before the WinINet call. Holding the lock during
  // a blocking read would make Abort wait for that same read.
  HINTERNET Handle() {
    std::lock_guard<std::mutex> lock(lock_);
    return request_;
  }
  // Runs from both Abort and the destructor. Clearing the handles makes the second run do nothing,
  // and the request goes before the session it belongs to.
  void Close() {
    std::lock_guard<std::mutex> lock(lock_);
    if (request_) InternetCloseHandle(request_);
    if (session_) InternetCloseHandle(session_);
    request_ = session_ = nullptr;
  }

  std::mutex lock_;
  HINTERNET session_;
  HINTERNET request_;
  std::atomic<bool> aborted_{false};
  uint32_t error_ = 0;
};

// Shared by GET and POST: the answer comes from the server rather than the local cache and is not
// stored there, no dialogs appear, and cookies are neither sent nor kept automatically.
constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_UI |
                                INTERNET_FLAG_NO_COOKIES;

// One session per request, with the request's time-outs and no connect retries.
HINTERNET OpenSession(const online::HttpRequest& request, uint32_t& error) {
  HINTERNET session = InternetOpenW(L"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)",
                                    INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) {
    error = GetLastError();
    return nullptr;
  }
  // Handles opened from the session inherit these options, so they have to be set before the
  // request handle is created.
  DWORD timeout = request.timeoutMs;
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  DWORD retries = 0;
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
  return session;
}

class WinInetTransport : public online::IHttpTransport {
 public:
  std::unique_ptr<online::IHttpStream> Get(const online::HttpRequest& request,
                                           uint32_t& error) override {
    error = 0;
    HINTERNET session = OpenSession(request, error);
    if (!session) return nullptr;
    std::wstring headers;
    // A resume at byte 1000 sends "Range: bytes=1000-", meaning from there to the end. From 0 no
    // header is sent. A server may ignore the range and answer with the whole body, so the caller
    // has to look at the status or Content-Range.
    if (request.rangeFrom > 0)
      headers = L"Range: bytes=" + std::to_wstring(request.rangeFrom) + L"-\r\n";
    HINTERNET handle = InternetOpenUrlW(
        session, Widen(request.url).c_str(), headers.empty() ? nullptr : headers.c_str(),
        static_cast<DWORD>(headers.size()), kRequestFlags, 0);
    if (!handle) {
      error = GetLastError();
      InternetCloseHandle(session);
      return nullptr;
    }
    return std::make_unique<WinInetStream>(session, handle);
  }

  std::unique_ptr<online::IHttpStream> Post(const online::HttpRequest& request,
                                            const std::string& contentType, const std::string& body,
                                            uint32_t& error) override {
    error = 0;
    const std::wstring url = Widen(request.url);
    wchar_t host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    // The path is a part of the URL, so a buffer of the URL's length plus a terminator is large
    // enough.
    std::wstring pathBuffer(url.size() + 1, L'\0');
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = INTERNET_MAX_HOST_NAME_LENGTH;
    parts.lpszUrlPath = pathBuffer.data();
    parts.dwUrlPathLength = static_cast<DWORD>(pathBuffer.size());
    // The URL is split before a session is opened, so a malformed one, or a scheme other than HTTP
    // and HTTPS, leaves nothing to close.
    if (!InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      error = ERROR_INTERNET_INVALID_URL;
      return nullptr;
    }
    HINTERNET session = OpenSession(request, error);
    if (!session) return nullptr;
    HINTERNET connection =
        InternetConnectW(session, host, parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET handle = nullptr;
    if (connection) {
      const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
      DWORD flags = kRequestFlags;
      // Unlike InternetOpenUrlW in Get, HttpOpenRequestW does not see the scheme, so TLS has to be
      // requested by flag.
      if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
      handle = HttpOpenRequestW(connection, L"POST", path.empty() ? L"/" : path.c_str(), nullptr,
                                nullptr, nullptr, flags, 0);
    }
    if (handle) {
      const std::wstring headers = L"Content-Type: " + Widen(contentType) + L"\r\n";
      // The header length counts characters, the body length bytes. The call returns once the
      // response headers are in, so the stream can give a status at once.
      if (!HttpSendRequestW(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()))) {
        InternetCloseHandle(handle);
        handle = nullptr;
      }
    }
    if (!handle) {
      error = GetLastError();
      if (error == 0) error = online::kHttpErrCannotConnect;
      if (connection) InternetCloseHandle(connection);
      InternetCloseHandle(session);
      return nullptr;
    }
    // The connection handle closes with the session.
    return std::make_unique<WinInetStream>(session, handle);
  }

  std::optional<std::string> CombineUrl(const std::string& base, const std::string& relative) override {
    wchar_t buffer[INTERNET_MAX_URL_LENGTH + 1] = {};
    // One less than the array holds, leaving room for the terminator. On success size becomes the
    // length without it.
    DWORD size = INTERNET_MAX_URL_LENGTH;
    if (!InternetCombineUrlW(Widen(base).c_str(), Widen(relative).c_str(), buffer, &size,
                             ICU_BROWSER_MODE))
      return std::nullopt;
    return Narrow(std::wstring_view(buffer, size));
  }
};

class Win32FileOps : public online::IFileOps {
 public:
  bool Move(const std::string& from, const std::string& to, bool replace) override {
    // The copy flag lets a file move to another volume, where a plain rename fails. Without
    // replace, an existing target makes the call fail.
    return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                       MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) != 0;
  }
  bool Copy(const std::string& from, const std::string& to) override {
    return CopyFileW(Widen(from).c_str(), Widen(to).c_str(), FALSE) != 0;
  }
  bool SetLastWriteLocal(const std::string& file, double dateTime) override {
    // Written as a negated comparison so that NaN is refused along with zero and negative dates.
    if (!(dateTime > 0) || dateTime > 2958465.0) return false;  // up to 9999-12-31
    // Days since 1899-12-30 -> FILETIME ticks since 1601-01-01 (local).
    const double kDaysFrom1601 = 109205.0;
    // Rounds to whole milliseconds before scaling to 100 ns ticks, which removes the noise of the
    // day fraction. For 1.5 (1899-12-31 12:00) the sum is 109206.5 days, or 9435441600000 ms, or
    // 94354416000000000 ticks.
    const double ticks = std::floor((dateTime + kDaysFrom1601) * 86400000.0 + 0.5) * 10000.0;
    ULARGE_INTEGER value;
    value.QuadPart = static_cast<ULONGLONG>(ticks);
    FILETIME local{value.LowPart, value.HighPart}, utc{};
    SYSTEMTIME check{};
    if (!FileTimeToSystemTime(&local, &check) || !LocalFileTimeToFileTime(&local, &utc)) return false;
    HANDLE h = CreateFileW(Widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The null arguments leave the creation and last-access times as they are.
    const bool ok = SetFileTime(h, nullptr, nullptr, &utc) != 0;
    CloseHandle(h);
    return ok;
  }
};

}  // namespace

std::unique_ptr<online::IHttpTransport> NewWinInetTransport() {
  return std::make_unique<WinInetTransport>();
}

std::unique_ptr<online::IFileOps> NewWin32FileOps() { return std::make_unique<Win32FileOps>(); }

}  // namespace vbx::win32

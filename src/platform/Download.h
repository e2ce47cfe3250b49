// The download seam: what the online services need of the system beside the
// network probe: an HTTP GET with ranges, a form POST, time-outs and abort, the URL
// combiner, and the file moves and time stamps of an installation. The Win32
// implementation lives in platform/win32/Win32Download.h; tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vbx::online {

// System error codes the transports report (the WinINet values).
inline constexpr uint32_t kHttpErrTimeout = 12002;
inline constexpr uint32_t kHttpErrBadUrl = 12005;
inline constexpr uint32_t kHttpErrUnrecognisedScheme = 12006;
inline constexpr uint32_t kHttpErrNameNotResolved = 12007;
inline constexpr uint32_t kHttpErrCancelled = 12017;
inline constexpr uint32_t kHttpErrCannotConnect = 12029;
inline constexpr uint32_t kHttpErrConnectionReset = 12031;

struct HttpRequest {
  std::string url;
  uint64_t rangeFrom = 0;        // > 0: ask for the bytes from here on ("Range: bytes=N-")
  uint32_t timeoutMs = 10000;    // connect, send and receive time-outs
};

// One response being read. Abort may be called from any thread: a Read in
// progress or any later one then fails.
class IHttpStream {
 public:
  virtual ~IHttpStream() = default;
  virtual int Status() = 0;
  virtual std::string ContentType() = 0;
  // The body length of this response, when the server said it.
  virtual std::optional<uint64_t> ContentLength() = 0;
  // The "Content-Range" header as sent ("bytes 100-199/200"); empty when none.
  virtual std::string ContentRange() = 0;
  // Bytes read; 0 at the end of the body; -1 on error (ErrorCode tells which).
  virtual int64_t Read(void* buffer, size_t count) = 0;
  virtual uint32_t ErrorCode() = 0;
  virtual void Abort() = 0;
};

class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  // Sends the GET; null when no response arrived (error gets the system code).
  virtual std::unique_ptr<IHttpStream> Get(const HttpRequest& request, uint32_t& error) = 0;
  // Sends a POST of the body with its "Content-Type"; null when no response
  // arrived (error gets the system code). The range is not used.
  virtual std::unique_ptr<IHttpStream> Post(const HttpRequest& request, const std::string& contentType,
                                            const std::string& body, uint32_t& error) = 0;
  // The system URL combiner; nothing when it fails.
  virtual std::optional<std::string> CombineUrl(const std::string& base,
                                                const std::string& relative) = 0;
};

class IFileOps {
 public:
  virtual ~IFileOps() = default;
  // Renames or moves a file; replace: an existing target is overwritten.
  virtual bool Move(const std::string& from, const std::string& to, bool replace) = 0;
  // Copies a file over an existing one.
  virtual bool Copy(const std::string& from, const std::string& to) = 0;
  // Gives the file this last-write time: days since 1899-12-30 with the time of
  // day as fraction, local time. False when anything fails (the time is unchanged).
  virtual bool SetLastWriteLocal(const std::string& file, double dateTime) = 0;
};

}  // namespace vbx::online

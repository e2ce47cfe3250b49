// Throughput and memory of the download engine over WinINet against a
// streaming loopback server in this process, beside two references measured
// in the same run from the same server into the same folder: a plain WinINet
// read loop writing with WriteFile (what any download costs under the same
// wine, the limit the engine is judged against) and curl on the host (asked
// of the driving script). Three rounds, the order rotating; the best of each
// counts. Also the process working set before and at the engine's peak.
//   vbx_download_bench.exe [MiB] [buffer KiB] [engine|read|write] [folder] [ROUNDS]
// (read or write measures one half of the engine alone, for diagnosis)
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/Path.h"
#include "online/DownloadEngine.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/Win32Platform.h"

using vbx::bench::AskDriver;
using vbx::bench::Now;
using vbx::bench::Settle;

namespace {

// Answers every GET with `size` bytes of a repeating 1 MiB pattern.
class StreamingServer {
 public:
  explicit StreamingServer(uint64_t size) : size_(size), block_(1 << 20) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 131 + (i >> 9));
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        std::thread([this, client] { Serve(client); }).detach();
      }
    });
  }
  ~StreamingServer() {
    closesocket(listener_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve(SOCKET client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    send(client, reply.data(), static_cast<int>(reply.size()), 0);
    uint64_t left = size_;
    while (left > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(left, block_.size()));
      const int sent = send(client, block_.data(), n, 0);
      if (sent <= 0) break;
      left -= static_cast<uint64_t>(sent);
    }
    shutdown(client, SD_BOTH);
    closesocket(client);
  }

  uint64_t size_;
  std::vector<char> block_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

double MiB(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

uint64_t FileBytes(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The limit of a download under wine: one WinINet request with the engine's
// request flags, read in chunks of `chunk` bytes, each written with WriteFile.
// The bytes written.
uint64_t PlainWinInetDownload(const std::string& url, const std::string& file, size_t chunk) {
  HINTERNET session = InternetOpenW(L"VeltroboxBench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (!session) return 0;
  const std::wstring wideUrl(url.begin(), url.end());
  HINTERNET request = InternetOpenUrlW(session, wideUrl.c_str(), nullptr, 0,
                                       INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                           INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_UI |
                                           INTERNET_FLAG_NO_COOKIES,
                                       0);
  uint64_t done = 0;
  HANDLE out = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (request && out != INVALID_HANDLE_VALUE) {
    std::vector<char> buffer(chunk);
    DWORD got = 0, written = 0;
    while (InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got) && got > 0) {
      if (!WriteFile(out, buffer.data(), got, &written, nullptr) || written != got) break;
      done += got;
    }
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (request) InternetCloseHandle(request);
  InternetCloseHandle(session);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  vbx::win32::InstallWin32Platform();
  StreamingServer server(size);
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;

  auto http = vbx::win32::NewWinInetTransport();
  auto ops = vbx::win32::NewWin32FileOps();
  vbx::online::TDownloadEngine engine(*http, *ops);
  engine.Init();
  if (argc > 2) engine.bufferSize = static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)) << 10;
  std::printf("buffer_kib %zu\n", engine.bufferSize >> 10);
  // The folder to download into (the reference client writes into the same one).
  const std::string folder =
      argc > 4 ? std::string(argv[4]) : vbx::platform::Env().TempDir() + "vbx_download_bench";
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";

  // Diagnostics: the transport alone, or the file writes alone.
  const std::string mode = argc > 3 ? argv[3] : "engine";
  if (mode == "read" || mode == "write") {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    std::vector<char> buffer(engine.bufferSize);
    uint64_t done = 0;
    if (mode == "read") {
      uint32_t error = 0;
      auto stream = http->Get({url, 0, 10000}, error);
      for (int64_t n; stream && (n = stream->Read(buffer.data(), buffer.size())) > 0;) done += n;
    } else {
      auto file = vbx::platform::Files().Open(folder + "\\big.bin", vbx::platform::OpenMode::CreateAlways);
      while (file && done < size && file->Write(buffer.data(), buffer.size())) done += buffer.size();
    }
    QueryPerformanceCounter(&b);
    const double sec = static_cast<double>(b.QuadPart - a.QuadPart) / f.QuadPart;
    std::printf("%s_mib_per_s %.1f (%llu bytes)\n", mode.c_str(), done / 1048576.0 / sec,
                static_cast<unsigned long long>(done));
    DeleteFileA((folder + "\\big.bin").c_str());
    return 0;
  }
  // Three clients, three rounds, each round in another order: the engine, the
  // plain WinINet loop (the limit under wine) and curl on the host (asked of
  // the driving script, which answers with curl's seconds).
  PROCESS_MEMORY_COUNTERS before{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  SIZE_T peakWorkingSet = before.WorkingSetSize;
  const std::string target = folder + "\\big.bin";
  double best[3] = {1e9, 1e9, 1e9};
  const char* names[3] = {"engine", "wininet", "curl"};
  bool ok = true;
  for (int round = 0; ok && round < rounds; ++round) {
    for (int step = 0; ok && step < 3; ++step) {
      const int client = (round + step) % 3;
      DeleteFileA(target.c_str());
      Settle();
      double seconds = 0;
      uint64_t bytes = 0;
      if (client == 0) {
        const double t = Now();
        const auto handle = engine.CreateTask({url, "big.bin", folder, false});
        engine.StartTask(handle);
        vbx::online::DownTaskInfo info;
        for (;;) {
          engine.QueryTaskInfo(handle, info);
          PROCESS_MEMORY_COUNTERS now{};
          GetProcessMemoryInfo(GetCurrentProcess(), &now, sizeof now);
          peakWorkingSet = std::max(peakWorkingSet, now.WorkingSetSize);
          if (info.status == vbx::online::kEngComplete || info.status == vbx::online::kEngError) break;
          Sleep(20);
        }
        seconds = Now() - t;
        engine.DeleteTask(handle);
        ok = info.status == vbx::online::kEngComplete;
        bytes = static_cast<uint64_t>(info.downloadedSize);
      } else if (client == 1) {
        const double t = Now();
        bytes = PlainWinInetDownload(url, target, engine.bufferSize);
        seconds = Now() - t;
      } else {
        const std::string answer = AskDriver("curl " + url + " " + target);
        if (answer.empty()) continue;  // run by hand: no curl
        seconds = std::strtod(answer.c_str(), nullptr);
        bytes = FileBytes(target);
      }
      if (bytes != size) {
        std::fprintf(stderr, "%s got %llu of %llu bytes\n", names[client], static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(size));
        ok = false;
      }
      std::printf("round %d %s_seconds %.3f\n", round + 1, names[client], seconds);
      std::fflush(stdout);
      best[client] = std::min(best[client], seconds);
    }
  }
  DeleteFileA(target.c_str());
  if (argc <= 4) RemoveDirectoryA(folder.c_str());
  if (!ok) return 1;
  std::printf("file_mib %llu\n", static_cast<unsigned long long>(mib));
  for (int c = 0; c < 3; ++c)
    if (best[c] < 1e9) std::printf("%s_mib_per_s %.1f\n", names[c], MiB(size) / best[c]);
  std::printf("working_set_before_mib %.1f\n", MiB(before.WorkingSetSize));
  std::printf("working_set_peak_mib %.1f\n", MiB(peakWorkingSet));
  if (best[2] < 1e9) std::printf("download_engine_to_curl_ratio %.2f\n", best[2] / best[0]);
  std::printf("download_engine_to_wininet_ratio %.2f (goal >= 0.8)\n", best[1] / best[0]);
  std::fflush(stdout);
  return 0;
}

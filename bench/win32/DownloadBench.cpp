// Throughput and memory of the download engine over WinINet against a
// streaming loopback server in this process. Prints the server's port, waits
// for a line on standard input (the caller measures its reference client
// against the same server meanwhile), then downloads the file with the engine
// and prints seconds, MiB/s and the process working set before and at peak.
//   vbx_download_bench.exe [MiB] [buffer KiB] [engine|read|write] [folder]
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Path.h"
#include "online/DownloadEngine.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/Win32Platform.h"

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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  vbx::win32::InstallWin32Platform();
  StreamingServer server(size);
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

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
  PROCESS_MEMORY_COUNTERS before{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const auto handle = engine.CreateTask({url, "big.bin", folder, false});
  engine.StartTask(handle);
  vbx::online::DownTaskInfo info;
  SIZE_T peakWorkingSet = before.WorkingSetSize;
  for (;;) {
    engine.QueryTaskInfo(handle, info);
    PROCESS_MEMORY_COUNTERS now{};
    GetProcessMemoryInfo(GetCurrentProcess(), &now, sizeof now);
    peakWorkingSet = std::max(peakWorkingSet, now.WorkingSetSize);
    if (info.status == vbx::online::kEngComplete || info.status == vbx::online::kEngError) break;
    Sleep(20);
  }
  QueryPerformanceCounter(&end);
  const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
  std::printf("engine_status %d\n", info.status);
  std::printf("engine_bytes %lld\n", static_cast<long long>(info.downloadedSize));
  std::printf("engine_seconds %.3f\n", seconds);
  std::printf("engine_mib_per_s %.1f\n", static_cast<double>(info.downloadedSize) / (1 << 20) / seconds);
  std::printf("working_set_before_mib %.1f\n", MiB(before.WorkingSetSize));
  std::printf("working_set_peak_mib %.1f\n", MiB(peakWorkingSet));
  std::fflush(stdout);
  engine.DeleteTask(handle);
  DeleteFileA((folder + "\\big.bin").c_str());
  if (argc <= 4) RemoveDirectoryA(folder.c_str());
  return info.status == vbx::online::kEngComplete ? 0 : 1;
}

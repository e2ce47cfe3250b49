// A small HTTP/1.1 server of the tests' own on 127.0.0.1: fixed bodies per
// path with ranges, slow and cut responses (once or every time), bodies
// without a length, wrong ranges, failures, and a record of every request
// (path, the first byte a "Range" asked for, the method and the body of a POST).
#pragma once

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vbx::testing {

// Serve works on its own copy of a route, taken under the lock; only the countdown of cuts is
// written back to the stored one.
struct Route {
  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";
  bool ranges = true;
  size_t cutAfter = std::string::npos;  // the response stops after this byte (absolute)
  // Each request for the path counts, whether or not its response reaches the cut. Zero or less is
  // not counted down, so the cut stays.
  int cuts = 1;                         // how many responses are cut there; -1: every one
  int chunkDelayMs = 0;                 // pause between 64 KiB chunks
  bool omitLength = false;              // no Content-Length: the close ends the body
  bool wrongRange = false;              // a range request gets 206 with the whole body, "bytes 0-..."
};

class LoopbackServer {
 public:
  struct Request {
    std::string path;
    long long rangeFrom;  // -1: no range
    std::string method;
    std::string body;     // as sent, by its Content-Length
  };

  LoopbackServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed port lets the system pick a free one, which getsockname reads back for Root().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 16);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: stopping_ ends the chunk loops, closing the listener makes accept fail, and
  // after that join nothing adds workers. They are joined outside the lock because Serve takes it
  // too. A client that is still connected must have sent its whole request, as stopping_ does not
  // wake a recv.
  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(lock_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    WSACleanup();
  }

  std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Paths start with a slash, as in the request line. Setting a path again also restarts its cuts;
  // responses under way keep their copy.
  void Set(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(lock_);
    routes_[path] = std::move(route);
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  std::vector<Request> RequestsOf(const std::string& path) {
    std::vector<Request> out;
    // Requests() takes the lock itself; holding it here as well would deadlock.
    for (const auto& r : Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::lock_guard<std::mutex> lock(lock_);
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }

  static bool SendAll(SOCKET s, const char* data, size_t size) {
    while (size > 0) {
      // send may take only part of the data, so the loop goes on from there; the 1 MiB cap keeps
      // the size within an int.
      const int n = send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(SOCKET client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closesocket(client);
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    // "GET /a.bin HTTP/1.1" has its spaces at 3 and 10, so the path is the 6 characters from 4.
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    long long from = -1;
    const size_t headEnd = head.find("\r\n\r\n") + 4;
    // Only the headers are lowered and searched, so text in a body cannot pass for a header.
    std::string lower = head.substr(0, headEnd);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(tolower(c)); });
    const size_t r = lower.find("\r\nrange: bytes=");
    // 15 is the length of the text searched for. atoll stops at the dash: "bytes=100-199" gives
    // 100, and the end asked for is ignored.
    if (r != std::string::npos) from = std::atoll(lower.c_str() + r + 15);
    std::string body = head.substr(headEnd);
    const size_t l = lower.find("\r\ncontent-length:");
    const size_t sent = l == std::string::npos ? 0 : static_cast<size_t>(std::atoll(lower.c_str() + l + 17));
    // The first bytes of the body may have come with the headers; only the rest is read here.
    while (body.size() < sent) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<size_t>(n));
    }

    Route route;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Recorded before the reply is sent and before the route is looked up, so a client with an
      // answer finds its request here, even after a 404.
      requests_.push_back({path, from, method, body});
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        route = it->second;
        found = true;
        // The copy above keeps its cut. With cuts at 2, the second request clears the stored
        // cutAfter and the third gets everything.
        if (it->second.cuts > 0 && --it->second.cuts == 0) it->second.cutAfter = std::string::npos;
      }
    }
    if (!found) route.status = 404, route.body = "not here";
    const size_t size = route.body.size();
    size_t start = 0;
    std::string status = std::to_string(route.status) + (route.status == 200 ? " OK" : " Error");
    std::string extra;
    if (route.status == 200 && from >= 0 && route.ranges) {
      // An empty body always ends here, so size - 1 below cannot wrap around.
      if (static_cast<size_t>(from) >= size) {
        status = "416 Range Not Satisfiable";
        route.body.clear();
      } else {
        start = route.wrongRange ? 0 : static_cast<size_t>(from);
        status = "206 Partial Content";
        // From 200 in a body of 1000 bytes gives "bytes 200-999/1000" and a length of 800.
        extra = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                std::to_string(size) + "\r\n";
      }
    }
    // The length ignores cutAfter, so a client can tell that a cut response is short.
    const size_t length = route.body.size() - std::min(start, route.body.size());
    if (!route.omitLength) extra += "Content-Length: " + std::to_string(length) + "\r\n";
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + route.contentType +
                              "\r\n" + extra + "Connection: close\r\n\r\n";
    if (SendAll(client, reply.data(), reply.size())) {
      // With 100000 bytes cut at 70000, a full request gets chunks of 65536 and 4464; a range from
      // 80000 gets headers only.
      const size_t end = std::min(route.body.size(), std::max(route.cutAfter, start));
      size_t pos = start;
      while (pos < end && !stopping_) {
        const size_t n = std::min<size_t>(65536, end - pos);
        if (!SendAll(client, route.body.data() + pos, n)) break;
        pos += n;
        if (route.chunkDelayMs) Sleep(static_cast<DWORD>(route.chunkDelayMs));
      }
    }
    shutdown(client, SD_BOTH);
    closesocket(client);
  }

  SOCKET listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards routes_, requests_ and workers_, which the test's thread, the acceptor and the workers
  // share.
  std::mutex lock_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace vbx::testing

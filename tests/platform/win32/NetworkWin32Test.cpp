// The captive-portal check against a server of the test's own on 127.0.0.1.
#include <winsock2.h>

#include <atomic>
#include <thread>

#include "platform/win32/Win32Network.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// Answers every connection with one fixed HTTP reply, until stopped.
class OneReplyServer {
 public:
  // The socket is bound and listening before the thread starts, so Url can be used as soon as the
  // constructor returns.
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads the choice back for Url.
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        char buffer[2048];
        // The request is read once and not looked at, so its path and headers have no influence on
        // the reply.
        recv(client, buffer, sizeof buffer, 0);
        send(client, reply_.data(), static_cast<int>(reply_.size()), 0);
        closesocket(client);
      }
    });
  }
  ~OneReplyServer() {
    // Closing the listener makes the blocked accept fail, which ends the thread's loop; joining
    // first would wait forever.
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/connecttest.txt"; }

 private:
  std::string reply_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

bool Check(const std::string& url) {
  win32::Win32Network network;
  // -1 means no answer yet, which keeps silence apart from the 0 of an offline answer.
  std::atomic<int> result{-1};
  network.StartChecker(url, [&](bool online) { result = online ? 1 : 0; });
  // Waits at most 3000 times 10 ms, about 30 seconds; without an answer the value stays -1 and the
  // function returns false.
  for (int i = 0; i < 3000 && result == -1; ++i) Sleep(10);
  EXPECT_FALSE(network.CheckerBusy());
  return result == 1;
}

TEST(NetworkWin32, CaptiveCheckAnswers) {
  {
    OneReplyServer ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    EXPECT_TRUE(Check(ok.Url()));
  }
  {
    OneReplyServer portal("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(Check(portal.Url())) << "an answer other than 200 is no internet";
  }
  EXPECT_FALSE(Check("http://127.0.0.1:1/connecttest.txt")) << "refused";
}

}  // namespace
}  // namespace vbx::testing

/*
 * Answers whether the machine is online from WinINet's own state, from the network list manager,
 * or by fetching an address on a background thread. HasListManager creates the manager and has to
 * run before the two ManagerIs calls, which throw without it. StartChecker runs one probe at a
 * time and passes the result to its callback on the checker thread. The atomic checking flag is
 * what the two threads share to tell whether a probe is running.
 */
#include "platform/win32/Win32Network.h"

#include <windows.h>
#include <netlistmgr.h>
#include <wininet.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// The manager's class and interface (defined here: the headers only declare them).
const CLSID kClsidNetworkListManager = {0xdcb00c01, 0x570f, 0x4a9b,
                                        {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
const IID kIidNetworkListManager = {0xdcb00000, 0x570f, 0x4a9b,
                                    {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

// GET of the address with short time-outs; online when it answers 200.
bool ProbeAddress(const std::string& address) {
  HINTERNET session = InternetOpenW(L"Veltrobox", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) return false;
  // Five seconds, applied separately to connecting, sending and receiving.
  DWORD timeout = 5000;
  InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
  bool online = false;
  // RELOAD fetches from the server instead of the cache; a cached page could otherwise answer 200
  // with no network at all.
  HINTERNET request = InternetOpenUrlW(session, Widen(address).c_str(), nullptr, 0,
                                       INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                           INTERNET_FLAG_NO_UI,
                                       0);
  if (request) {
    DWORD status = 0, size = sizeof status;
    // The NUMBER flag delivers the status as a DWORD rather than text. Any status but 200 counts
    // as offline, 204 included.
    if (HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                       nullptr))
      online = status == 200;
    InternetCloseHandle(request);
  }
  InternetCloseHandle(session);
  return online;
}

}  // namespace

struct Win32Network::State {
  // Set before the attempt, so a failure is remembered and not retried on each call.
  bool triedManager = false;
  INetworkListManager* manager = nullptr;
  std::atomic<bool> checking{false};
  std::thread checker;
};

Win32Network::Win32Network() : state_(std::make_unique<State>()) {}

Win32Network::~Win32Network() {
  // Destroying a joinable std::thread ends the process, and the checker still uses state_. This
  // can block until the probe and its callback finish.
  if (state_->checker.joinable()) state_->checker.join();
  // The manager belongs to the probing thread's apartment, which has ended by now.
}

bool Win32Network::ConnectedState() {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) != 0;
}

bool Win32Network::HasListManager() {
  if (!state_->triedManager) {
    // Made on first use, on the probing thread; Vista and later only.
    state_->triedManager = true;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Major version 6 is Vista; XP reports 5 and is left without a manager.
    if (GetVersionExW(&info) && info.dwMajorVersion >= 6) {
      // COM on the probing thread, for the life of that thread.
      CoInitialize(nullptr);
      void* object = nullptr;
      if (SUCCEEDED(CoCreateInstance(kClsidNetworkListManager, nullptr, CLSCTX_ALL,
                                     kIidNetworkListManager, &object)))
        state_->manager = static_cast<INetworkListManager*>(object);
    }
  }
  return state_->manager != nullptr;
}

bool Win32Network::ManagerIsConnected() {
  VARIANT_BOOL value = VARIANT_FALSE;
  // A missing manager and a failed call both throw, so false means the manager really answered
  // "not connected".
  if (!state_->manager || FAILED(state_->manager->IsConnected(&value)))
    throw std::runtime_error("network list manager");
  // VARIANT_TRUE is -1, so the test is against VARIANT_FALSE, not against 1.
  return value != VARIANT_FALSE;
}

bool Win32Network::ManagerIsConnectedToInternet() {
  VARIANT_BOOL value = VARIANT_FALSE;
  if (!state_->manager || FAILED(state_->manager->IsConnectedToInternet(&value)))
    throw std::runtime_error("network list manager");
  return value != VARIANT_FALSE;
}

bool Win32Network::CheckerBusy() { return state_->checking.load(); }

void Win32Network::StartChecker(const std::string& address, std::function<void(bool)> done) {
  // The exchange lets one caller through; a call made during a running probe returns at once and
  // its done is never called.
  if (state_->checking.exchange(true)) return;
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread ends
  // the process.
  if (state_->checker.joinable()) state_->checker.join();
  // Copies address and done, because the references may be gone before the thread uses them.
  state_->checker = std::thread([this, address, done] {
    bool online = ProbeAddress(address);
    state_->checking = false;
    done(online);
  });
}

}  // namespace vbx::win32

#include "platform/win32/Win32UiInvoker.h"

#include <windows.h>

namespace vbx::win32 {
namespace {

constexpr UINT kInvokeMessage = WM_APP + 0x51;
constexpr wchar_t kClassName[] = L"VbxInvokerWindow";

LRESULT CALLBACK InvokerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kInvokeMessage) {
    (*reinterpret_cast<const std::function<void()>*>(lParam))();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

struct Win32UiInvoker::State {
  HWND window = nullptr;
  DWORD thread = 0;
};

Win32UiInvoker::Win32UiInvoker() : state_(std::make_unique<State>()) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = InvokerProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);  // fails harmlessly when already registered
  state_->window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   instance, nullptr);
  state_->thread = GetCurrentThreadId();
}

Win32UiInvoker::~Win32UiInvoker() {
  if (state_->window) DestroyWindow(state_->window);
}

void Win32UiInvoker::Invoke(const std::function<void()>& call) {
  if (GetCurrentThreadId() == state_->thread || !state_->window) {
    call();
    return;
  }
  // Synchronous: the caller waits until the user-interface thread ran it.
  SendMessageW(state_->window, kInvokeMessage, 0, reinterpret_cast<LPARAM>(&call));
}

void Win32UiInvoker::Pump() {
  // Peeking delivers the calls that other threads are sending to this thread.
  MSG msg;
  PeekMessageW(&msg, state_->window, 0, 0, PM_NOREMOVE);
}

}  // namespace vbx::win32

// The update progress window on screen: its texts follow the presenter, the
// retry button appears on a failure and pressing it asks for a retry, and the
// count-down closes the window when no retry is left.
#include "platform/win32/Win32TestSupport.h"

#include <commctrl.h>

#include "ui/UpdateForm.h"

namespace vbx::testing {
namespace {

using namespace online;

std::string TextOf(uintptr_t window) {
  wchar_t buffer[512] = {};
  GetWindowTextW(reinterpret_cast<HWND>(window), buffer, 512);
  return win32::Narrow(buffer);
}

TEST(UpdateFormWin32, ShowsThePresenterAndForwardsTheButton) {
  win32::InstallWin32Platform();
  disk::LaySimulatedDisks();
  TUpdateFormPresenter presenter;
  int retries = 0, cancels = 0;
  presenter.retryFailed = [&] { ++retries; };
  presenter.cancelAll = [&] { ++cancels; };
  presenter.networkReachable = [] { return true; };
  presenter.formatSize = [](int64_t) { return std::string("1.0 MB"); };
  ui::TUpdateForm form(presenter);
  ASSERT_TRUE(form.Create(0));
  HWND window = reinterpret_cast<HWND>(form.Handle());
  RECT rc;
  GetClientRect(window, &rc);
  EXPECT_EQ(rc.right, 373);
  EXPECT_EQ(rc.bottom, 187);

  DownloadView view;
  view.number = 1;
  view.total = 2;
  view.percent = 40;
  view.speed = 1 << 20;
  view.name = "10PE64.wim";
  view.title = 0;
  presenter.Progress(view);
  form.Refresh();
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(TextOf(form.Handle()), "下载组件");
  EXPECT_EQ(TextOf(form.ProgressLabel()), "正在下载 - 1/2  1.0 MB/s");
  EXPECT_EQ(TextOf(form.FileNameLabel()), "10PE64.wim");
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(form.ProgressBar()), PBM_GETPOS, 0, 0), 40);
  EXPECT_FALSE(IsWindowVisible(reinterpret_cast<HWND>(form.RetryButton())));

  view.failCode = 6;
  presenter.Failed(view);
  form.Refresh();
  HWND button = reinterpret_cast<HWND>(form.RetryButton());
  EXPECT_TRUE(IsWindowVisible(button));
  EXPECT_EQ(TextOf(form.ProgressLabel()), "正在下载 - 1/2  文件全文校验失败");
  SendMessageW(button, BM_CLICK, 0, 0);
  EXPECT_EQ(retries, 1);
  EXPECT_FALSE(IsWindowEnabled(button));

  // Without the network no retry is left: the count-down closes the window.
  presenter.networkReachable = [] { return false; };
  presenter.Failed(view);
  form.Refresh();
  for (int tick = 0; tick < 6; ++tick) SendMessageW(window, WM_TIMER, 1, 0);
  EXPECT_EQ(TextOf(form.RetryButton()).rfind("关闭(", 0), 0u);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(IsWindowVisible(window));
}

}  // namespace
}  // namespace vbx::testing

/*
 * Keeps the state of the download progress window and turns queue events into its texts, a retry
 * button and a count-down. Progress and Failed open the window when it is hidden; Failed also
 * starts the count-down, Tick advances it, and at its end Click either asks for a retry or closes
 * the window.
 */
#include "online/UpdateFormPresenter.h"

#include <cstdio>

#include "core/TextHelpers.h"

namespace vbx::online {

void TUpdateFormPresenter::Show(uint8_t title) {
  // Each showing of the window has its own retries.
  if (!state_.visible) {
    retries_ = 0;
    state_.retryVisible = false;
    state_.retryEnabled = false;
    state_.retryCaption = "重试";
    state_.progressText.clear();
    state_.fileName.clear();
    state_.percent = 0;
  }
  titleSelector_ = title;
  state_.caption = state_.title = title == 1 ? "更新程序" : "下载组件";
  state_.visible = true;
}

std::string TUpdateFormPresenter::BaseText(const DownloadView& view) const {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "正在下载 - %u/%u", view.number, view.total);
  return buffer;
}

void TUpdateFormPresenter::Progress(const DownloadView& view) {
  if (!state_.visible || view.title != titleSelector_) Show(view.title);
  state_.fileName = view.name;
  state_.percent = view.percent;
  std::string text = BaseText(view);
  if (view.speed > 0) {
    const std::string size = formatSize ? formatSize(view.speed) : FormatByteSize(view.speed);
    text += "  " + size + "/s";
  }
  state_.progressText = text;
}

// Two retries per showing: once both are used, or the network is gone, the count-down closes the
// window instead. Without a networkReachable hook the network counts as up.
bool TUpdateFormPresenter::RetryAllowed() const {
  return retries_ < 2 && (!networkReachable || networkReachable());
}

void TUpdateFormPresenter::Failed(const DownloadView& view) {
  if (!state_.visible) Show(view.title);
  state_.retryVisible = true;
  state_.retryEnabled = true;
  std::string text = BaseText(view);
  if (!view.failText.empty()) {
    text += "  " + view.failText;
  } else if (RetryAllowed()) {
    // Any other code keeps the last progress line on display.
    if (view.failCode == 6) text += "  文件全文校验失败";
    else if (view.failCode == 16) text += "  无效的下载地址";
    else text = state_.progressText.empty() ? text : state_.progressText;
  } else {
    text += "  网络异常无法下载成功";
  }
  state_.progressText = text;
  // A further failure while the count runs must not set it back.
  if (!state_.timerRunning) {
    state_.timerRunning = true;
    counter_ = 0;
  }
}

void TUpdateFormPresenter::Tick() {
  if (!state_.timerRunning) return;
  ++counter_;
  char buffer[64];
  // The first tick shows 5; the sixth shows 0 and clicks.
  std::snprintf(buffer, sizeof buffer, RetryAllowed() ? "重试(%d)" : "关闭(%d)", 6 - counter_);
  state_.retryCaption = buffer;
  if (counter_ >= 6) Click();
}

void TUpdateFormPresenter::Click() {
  state_.timerRunning = false;
  counter_ = 0;
  if (RetryAllowed()) {
    state_.retryEnabled = false;
    ++retries_;
    if (retryFailed) retryFailed();
  } else {
    RequestClose(true);
  }
}

bool TUpdateFormPresenter::RequestClose(bool asFinished) {
  // A refused question leaves the window and its count-down running; asFinished skips the
  // question.
  if (!asFinished && confirm && !confirm(kUpdateCancelQuestion)) return false;
  state_.timerRunning = false;
  state_.visible = false;
  if (cancelAll) cancelAll();
  return true;
}

void TUpdateFormPresenter::QueueDone() {
  state_.visible = false;
  state_.timerRunning = false;
  if (finished) finished(titleSelector_);
}

}  // namespace vbx::online

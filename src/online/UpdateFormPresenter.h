// The update progress window without its window: texts, the retry button and
// its count-down, and what closing means. A view shows State() and forwards
// the timer ticks, the button and the close request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vbx::online {

inline constexpr const char* kUpdateFormHint = "正在下载 - %d/%d";
inline constexpr const char* kUpdateCancelQuestion =
    "程序正在更新，取消更新可能导致程序工作不正常！\r\n\r\n您确定要取消更新吗？";

// What the queue tells about its running task.
struct DownloadView {
  uint32_t number = 0;
  uint32_t total = 0;
  int percent = 0;
  int64_t speed = 0;  // bytes per second
  std::string name;
  uint8_t title = 0;  // 0 components, 1 program update
  uint8_t owner = 0;
  uint8_t failCode = 0;
  // Shown for a failure in place of the code's own text: the file arrived but
  // could not be verified or put in place.
  std::string failText;
  // The queue's item (software and image downloads): tells which entry it is.
  const void* item = nullptr;
};

struct UpdateFormState {
  std::string caption = "更新程序";
  std::string title = "更新程序";
  std::string fileName;
  int percent = 0;
  std::string progressText;
  bool retryVisible = false;
  bool retryEnabled = false;
  std::string retryCaption = "重试";
  bool timerRunning = false;
  bool visible = false;
};

class TUpdateFormPresenter {
 public:
  // Adapter entry points and the surroundings the window needs.
  std::function<void()> retryFailed;
  std::function<void()> cancelAll;
  std::function<bool()> networkReachable;
  std::function<std::string(int64_t bytes)> formatSize;
  std::function<bool(const std::string& question)> confirm;  // OK = true
  std::function<void(uint8_t title)> finished;               // hidden as finished

  const UpdateFormState& State() const { return state_; }
  int Retries() const { return retries_; }

  void Show(uint8_t title);
  void Progress(const DownloadView& view);
  void Failed(const DownloadView& view);
  void Tick();
  void Click();
  // True when the window may close (and the downloads were cancelled).
  bool RequestClose(bool asFinished);
  void QueueDone();

 private:
  bool RetryAllowed() const;
  std::string BaseText(const DownloadView& view) const;

  UpdateFormState state_;
  uint8_t titleSelector_ = 0;
  int retries_ = 0;
  int counter_ = 0;
};

}  // namespace vbx::online

// The update progress window's texts, its retry count-down and closing.
#include "online/UpdateFormPresenter.h"

#include <gtest/gtest.h>

namespace vbx::testing {
namespace {

using namespace online;

// Drives a TUpdateFormPresenter with no real window: lambdas plugged into its callbacks count
// retries, cancels and questions, and script the network state and the user's answer. Tests feed
// DownloadView values through Progress and Failed, step the count-down by calling Tick themselves,
// and read the result from State(). The lambdas capture this, so a fixture must not be copied: the
// copy's callbacks would still write to the first object.
struct FormFixture {
  TUpdateFormPresenter form;
  int retries = 0, cancels = 0, questions = 0;
  bool online = true, answer = false;
  FormFixture() {
    form.retryFailed = [this] { ++retries; };
    form.cancelAll = [this] { ++cancels; };
    form.networkReachable = [this] { return online; };
    // Integer division, so View's speed of 2048 becomes "2 KB"; the "/s" in the expected texts is
    // added by the presenter.
    form.formatSize = [](int64_t b) { return std::to_string(b / 1024) + " KB"; };
    form.confirm = [this](const std::string& q) {
      ++questions;
      EXPECT_EQ(q, kUpdateCancelQuestion);
      return answer;
    };
  }
  static DownloadView View(uint8_t code = 0) {
    DownloadView v;
    v.number = 2;
    v.total = 3;
    v.percent = 47;
    v.speed = 2048;
    v.name = "PE";
    v.failCode = code;
    return v;
  }
};

TEST(UpdateForm, TitleAndProgressTexts) {
  FormFixture f;
  f.form.Show(0);
  EXPECT_EQ(f.form.State().caption, "下载组件");
  f.form.Progress(FormFixture::View());
  EXPECT_EQ(f.form.State().progressText, "正在下载 - 2/3  2 KB/s");
  EXPECT_EQ(f.form.State().fileName, "PE");
  EXPECT_EQ(f.form.State().percent, 47);
  auto view = FormFixture::View();
  // A speed of 0 drops the whole speed part, including the two spaces before it.
  view.speed = 0;
  view.title = 1;
  f.form.Progress(view);
  EXPECT_EQ(f.form.State().progressText, "正在下载 - 2/3");
  EXPECT_EQ(f.form.State().title, "更新程序");
}

TEST(UpdateForm, FailureSuffixes) {
  // Codes 6 and 16 put their own text where the speed stood, 64 leaves the speed showing, and an
  // unreachable network replaces even the text of code 6.
  struct Case {
    uint8_t code;
    bool online;
    std::string text;
  } cases[] = {{6, true, "正在下载 - 2/3  文件全文校验失败"},
               {16, true, "正在下载 - 2/3  无效的下载地址"},
               {64, true, "正在下载 - 2/3  2 KB/s"},
               {6, false, "正在下载 - 2/3  网络异常无法下载成功"}};
  for (const auto& c : cases) {
    FormFixture f;
    f.online = c.online;
    f.form.Progress(FormFixture::View());
    f.form.Failed(FormFixture::View(c.code));
    EXPECT_EQ(f.form.State().progressText, c.text) << int(c.code);
    EXPECT_TRUE(f.form.State().retryVisible);
    EXPECT_TRUE(f.form.State().timerRunning);
  }
}

TEST(UpdateForm, CountDownRetriesTwiceThenCloses) {
  FormFixture f;
  for (int round = 0; round < 2; ++round) {
    f.form.Failed(FormFixture::View(6));
    // The caption counts down from 5: tick 1 gives 6 - 1 = 5 and tick 5 gives 1, still without a
    // new retry.
    for (int tick = 1; tick <= 5; ++tick) {
      f.form.Tick();
      EXPECT_EQ(f.form.State().retryCaption, "重试(" + std::to_string(6 - tick) + ")");
    }
    EXPECT_EQ(f.retries, round);
    f.form.Tick();  // the sixth tick clicks
    EXPECT_EQ(f.retries, round + 1);
    EXPECT_FALSE(f.form.State().retryEnabled);
    EXPECT_FALSE(f.form.State().timerRunning);
  }
  // Both retries are spent, so this failure counts down to closing instead. One tick shows 5, and
  // the five in the loop make six, as in the retry rounds.
  f.form.Failed(FormFixture::View(6));
  f.form.Tick();
  EXPECT_EQ(f.form.State().retryCaption, "关闭(5)");
  for (int tick = 0; tick < 5; ++tick) f.form.Tick();
  EXPECT_EQ(f.retries, 2);
  EXPECT_EQ(f.cancels, 1) << "closed as finished: downloads cancelled, nothing asked";
  EXPECT_EQ(f.questions, 0);
  EXPECT_FALSE(f.form.State().visible);
}

TEST(UpdateForm, EachShowingOfTheWindowHasItsOwnRetries) {
  FormFixture f;
  f.form.Show(0);
  for (int round = 0; round < 2; ++round) {
    f.form.Failed(FormFixture::View(6));
    f.form.Click();
  }
  EXPECT_EQ(f.retries, 2);
  f.form.QueueDone();  // the batch ended: the window is hidden

  // The next batch opens the window afresh: two retries again, no old failure shown.
  f.form.Show(0);
  EXPECT_FALSE(f.form.State().retryVisible);
  EXPECT_EQ(f.form.Retries(), 0);
  // The fixture's own counter runs on across showings, so the click below takes it from 2 to 3
  // although Retries() began again at 0.
  f.form.Failed(FormFixture::View(6));
  EXPECT_EQ(f.form.State().progressText, "正在下载 - 2/3  文件全文校验失败");
  f.form.Click();
  EXPECT_EQ(f.retries, 3) << "a retry, not a close";
  EXPECT_EQ(f.cancels, 0);
}

TEST(UpdateForm, AFileThatCannotBeUsedShowsItsOwnText) {
  FormFixture f;
  DownloadView view = FormFixture::View(2);
  view.failText = "文件安装失败";
  f.form.Failed(view);
  EXPECT_EQ(f.form.State().progressText, "正在下载 - 2/3  文件安装失败");
}

TEST(UpdateForm, ClosingByTheUserAsksFirst) {
  FormFixture f;
  f.form.Show(1);
  f.answer = false;
  EXPECT_FALSE(f.form.RequestClose(false));
  EXPECT_EQ(f.cancels, 0);
  EXPECT_TRUE(f.form.State().visible);
  f.answer = true;
  EXPECT_TRUE(f.form.RequestClose(false));
  EXPECT_EQ(f.cancels, 1);
  // 9 differs from the title given to Show, so finding 1 afterwards proves that the callback ran.
  uint8_t finishedTitle = 9;
  f.form.finished = [&](uint8_t t) { finishedTitle = t; };
  f.form.Show(1);
  f.form.QueueDone();
  EXPECT_EQ(finishedTitle, 1);
  EXPECT_FALSE(f.form.State().visible);
}

}  // namespace
}  // namespace vbx::testing

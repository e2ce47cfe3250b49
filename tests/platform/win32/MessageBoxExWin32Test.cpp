// The custom message box: replaced captions, hidden buttons, check-box rows
// and the count-down button, driven by a helper thread of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "GuiTestSupport.h"
#include "ui/MessageBoxEx.h"

namespace vbx::testing {
namespace {

// Drives the modal message box from two threads and compares what it showed with what it returned.
// RunBox opens the box on the test's own thread, which blocks there, while a helper thread finds
// the dialog and runs the callback of the test. The callback takes a snapshot with Inspect while
// the dialog still exists, then presses a button or waits for the box to end. The helper is joined
// before RunBox returns, so the tests read the snapshot without locking.
struct BoxInfo {
  std::vector<std::string> buttons;  // visible push buttons, left to right
  std::vector<std::string> checks;   // check boxes
  std::vector<RECT> checkRects;
  std::vector<bool> checked;
};

// Children come in Z order, so push buttons are collected with their left edge and sorted, while
// check boxes keep the order in which they are met. checks, checkRects and checked share one
// index.
BoxInfo Inspect(HWND dialog) {
  BoxInfo info;
  std::vector<std::pair<LONG, HWND>> buttons;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t cls[16] = {};
    GetClassNameW(child, cls, 16);
    if (_wcsicmp(cls, L"Button") != 0 || !IsWindowVisible(child)) continue;
    // The button type is a number in the low style bits, not a set of flags, so it is masked out
    // before the comparison.
    const LONG type = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
    RECT r;
    GetWindowRect(child, &r);
    if (type == BS_AUTOCHECKBOX) {
      info.checks.push_back(TextOf(child));
      info.checkRects.push_back(r);
      info.checked.push_back(SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED);
    } else {
      buttons.push_back({r.left, child});
    }
  }
  std::sort(buttons.begin(), buttons.end());
  for (auto& b : buttons) info.buttons.push_back(TextOf(b.second));
  return info;
}

// Shows the box on this thread while `act` runs on a helper thread with the dialog.
PromptAnswer RunBox(const Prompt& prompt, ui::TMessageBoxExOptions& options, std::function<void(HWND)> act) {
  std::atomic<bool> done{false};
  std::thread helper([&] {
    HWND dialog = nullptr;
    // done also ends the wait, so a box that returns without being found does not hold up the join
    // for 30 seconds.
    WaitFor([&] { return done || (dialog = OwnDialog()) != nullptr; }, 30000);
    if (dialog && !done) {
      Sleep(200);  // the box has been rebuilt on activation
      act(dialog);
    }
  });
  const PromptAnswer answer = ui::TMessageBoxEx(nullptr, prompt, options);
  done = true;
  helper.join();
  return answer;
}

Prompt Question(PromptButtons buttons) {
  Prompt p;
  p.text = "下载所需组件？";
  p.caption = "测试";
  p.buttons = buttons;
  p.icon = PromptIcon::Question;
  return p;
}

TEST(MessageBoxExWin32, CaptionsReplacedExtraButtonsHiddenAndCheckStateReturned) {
  ui::TMessageBoxExOptions options;
  // OkCancel brings two buttons but only one caption is given, so the second button is expected to
  // be hidden.
  options.captions = {"确定(&O)"};
  options.options = {"不再显示(&S)"};
  options.states = {true};
  BoxInfo seen;
  const PromptAnswer answer = RunBox(Question(PromptButtons::OkCancel), options, [&](HWND dialog) {
    seen = Inspect(dialog);
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
      if ((GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK) == BS_AUTOCHECKBOX) SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
    // Posted, not sent: the helper goes on at once instead of waiting inside a dialog that is
    // closing.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  });
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"确定(&O)"});
  EXPECT_EQ(seen.checks, std::vector<std::string>{"不再显示(&S)"});
  EXPECT_EQ(seen.checked, std::vector<bool>{true}) << "the initial state comes from the caller";
  EXPECT_EQ(answer, PromptAnswer::Ok);
  EXPECT_EQ(options.states, std::vector<bool>{false}) << "the final state goes back to the caller";
}

TEST(MessageBoxExWin32, CheckBoxRowsAndColumns) {
  ui::TMessageBoxExOptions options;
  // The bar separates caption and hint, and the empty entry gets no box, so checks[2] below is 丙,
  // the fourth option.
  options.options = {"甲|第一个", "乙", "", "丙\r\n"};
  BoxInfo seen;
  RunBox(Question(PromptButtons::YesNo), options, [&](HWND dialog) {
    seen = Inspect(dialog);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDNO)));
  });
  ASSERT_EQ(seen.checks.size(), 3u) << "the empty option has no box";
  EXPECT_EQ(seen.checks[0], "甲") << "the hint is not part of the caption";
  EXPECT_EQ(seen.checkRects[0].top, seen.checkRects[1].top) << "same row";
  EXPECT_LT(seen.checkRects[0].right, seen.checkRects[1].left) << "side by side";
  EXPECT_GT(seen.checkRects[2].top, seen.checkRects[0].top) << "a line break starts a new row";
  EXPECT_EQ(seen.checkRects[2].left, seen.checkRects[0].left) << "columns aligned";
  EXPECT_EQ(seen.buttons.size(), 2u);
}

TEST(MessageBoxExWin32, CountDownButtonPressesItself) {
  ui::TMessageBoxExOptions options;
  options.captions = {"是(&Y)", "否(&N)"};
  // Counts from 1: the value 2 names 否, which is buttons[1] in the snapshot.
  options.countdownButton = 2;
  BoxInfo seen;
  const PromptAnswer answer = RunBox(Question(PromptButtons::YesNo), options, [&](HWND dialog) {
    seen = Inspect(dialog);
    // A box that never presses itself is ended with Yes, failing the test.
    if (!WaitFor([&] { return !IsWindow(dialog); }, 20000))
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
  });
  ASSERT_EQ(seen.buttons.size(), 2u);
  EXPECT_EQ(seen.buttons[0], "是(&Y)");
  // rfind from position 0 can match only at the very start, so this is a prefix test; the number
  // after the bracket changes with time and is not compared.
  EXPECT_EQ(seen.buttons[1].rfind("否(&N)(", 0), 0u) << seen.buttons[1];
  EXPECT_EQ(answer, PromptAnswer::No) << "the count-down button was pressed when it reached 0";
}

}  // namespace
}  // namespace vbx::testing

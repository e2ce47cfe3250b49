// The rules around the USB make: the retry ladder, the texts of an unfinished
// or vanished run, the version marker, and the questions of the requests.
#include <gtest/gtest.h>

#include <set>

#include "tasks/UsbMakeTask.h"
#include "tasks/UsbRequests.h"

namespace vbx::testing {
namespace {

// The settings the ladder varies; everything else in the parameters has to travel along unchanged
// or be reset.
struct Attempt {
  int mode, method;
  bool efi;
};

// Builds the parameters as a failed attempt leaves them, with retryRequested set. Disk, file
// system and operation id get fixed values so that Ladder can check that each step carries them
// over.
TMakeParameters Failed(Attempt a, uint8_t attempt = 0) {
  TMakeParameters p;
  p.disk = 1;
  p.usbMode = a.mode;
  p.method = a.method;
  p.efi = a.efi;
  p.attempt = attempt;
  p.fileSystem = 2;
  p.operationId = "0123456789abcdef0123456789abcdef";
  p.retryRequested = true;
  return p;
}

// Follows the ladder from the user's request until it ends.
std::vector<Attempt> Ladder(Attempt start, int defaultMode, bool vista) {
  std::vector<Attempt> seen{start};
  TMakeParameters current = Failed(start);
  // An empty result is the end of the ladder: the last failure is final.
  while (auto next = NextMakeAttempt(current, defaultMode, vista)) {
    EXPECT_EQ(next->attempt, current.attempt + 1);
    EXPECT_EQ(next->disk, 1);
    EXPECT_EQ(next->fileSystem, 2);
    EXPECT_EQ(next->operationId, current.operationId) << "the operation id travels with the retries";
    EXPECT_FALSE(next->retryRequested) << "results start false";
    seen.push_back({next->usbMode, next->method, next->efi});
    current = *next;
    // The step returned a fresh attempt with the flag off, so it is marked as failed again before
    // the next step is asked for.
    current.retryRequested = true;
    // Keeps a ladder that never ends from hanging the test; the overlong list then fails the
    // comparison.
    if (seen.size() > 10) break;
  }
  return seen;
}

// Order counts: the lists match only if the same settings come at the same step.
bool Same(const std::vector<Attempt>& a, const std::vector<Attempt>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].mode != b[i].mode || a[i].method != b[i].method || a[i].efi != b[i].efi) return false;
  return true;
}

TEST(UsbMakeRules, LadderWithoutTimeouts) {
  struct Case {
    const char* what;
    Attempt start;
    // Holds the default method, as the row texts say. It decides where the ladder restarts once
    // EFI is dropped: with 1, the steps run 1, 0 with EFI and then 1, 0 without.
    int defaultMode;
    // False stands for systems before Vista, where the method is not varied, so a start with EFI
    // has one retry and a start without it has none.
    bool vista;
    std::vector<Attempt> expected;
  } cases[] = {
      {"default method 0 with EFI: three retries", {0, 0, true}, 0, true,
       {{0, 0, true}, {0, 1, true}, {0, 0, false}, {0, 1, false}}},
      {"default method 1 starts at 1 and moves to 0", {0, 1, true}, 1, true,
       {{0, 1, true}, {0, 0, true}, {0, 1, false}, {0, 0, false}}},
      {"USB-ZIP keeps its mode", {1, 0, true}, 0, true,
       {{1, 0, true}, {1, 1, true}, {1, 0, false}, {1, 1, false}}},
      {"before Vista: only EFI is dropped", {0, 0, true}, 0, false, {{0, 0, true}, {0, 0, false}}},
      {"before Vista without EFI: final", {0, 0, false}, 0, false, {{0, 0, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(Ladder(c.start, c.defaultMode, c.vista), c.expected)) << c.what;
  }
}

TEST(UsbMakeRules, RetryFlagsAndTimeouts) {
  // A locked disk the user agreed to retry: the same settings, the flag kept.
  auto locked = Failed({0, 1, false}, 2);
  // Without this flag, method 1 without EFI would be the last rung for default method 0 and no
  // attempt would follow. With it the settings repeat and the count goes from 2 to 3.
  locked.lockedRetry = true;
  auto next = NextMakeAttempt(locked, 0, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->usbMode, 0);
  EXPECT_EQ(next->method, 1);
  EXPECT_FALSE(next->efi);
  EXPECT_TRUE(next->lockedRetry);
  EXPECT_EQ(next->attempt, 3);

  // That retry is the only one of its kind: when the retried attempt fails
  // elsewhere, the ladder goes on instead of repeating the same settings
  // (and wiping the stick) until the bound.
  auto lockedFirst = Failed({0, 0, true});
  lockedFirst.lockedRetry = true;
  auto current = NextMakeAttempt(lockedFirst, 0, true);
  ASSERT_TRUE(current);
  EXPECT_TRUE(Same({{current->usbMode, current->method, current->efi}}, {{0, 0, true}}));
  std::vector<Attempt> seen;
  for (int guard = 0; guard < 10; ++guard) {
    // Only the request is renewed; lockedRetry stays as the last step returned it. A flag carried
    // over from the earlier retry must therefore not repeat the settings again.
    current->retryRequested = true;
    current = NextMakeAttempt(*current, 0, true);
    if (!current) break;
    seen.push_back({current->usbMode, current->method, current->efi});
  }
  EXPECT_TRUE(Same(seen, {{0, 1, true}, {0, 0, false}, {0, 1, false}}));

  // An unusable data partition: the other USB mode, same method and EFI.
  auto recheck = Failed({0, 0, true});
  recheck.bootAreaRecheck = true;
  next = NextMakeAttempt(recheck, 0, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->usbMode, 1);
  EXPECT_EQ(next->method, 0);
  EXPECT_TRUE(next->efi);
  EXPECT_TRUE(next->bootAreaRecheck);

  // Tool time-outs on Vista and later walk the mode/method combinations with
  // EFI on and the flags cleared; the last one falls back to HDD, D, no EFI.
  struct Step {
    Attempt from;
    Attempt to;
  } vista[] = {{{0, 0, false}, {0, 1, true}}, {{0, 1, false}, {1, 0, true}},
               {{1, 0, true}, {1, 1, true}}, {{1, 1, true}, {0, 0, false}}};
  for (const auto& s : vista) {
    auto failed = Failed(s.from);
    failed.toolTimedOut = true;
    // Set together with the time-out to show which one wins: the settings move on instead of
    // repeating, and the flag is cleared.
    failed.lockedRetry = true;
    auto n = NextMakeAttempt(failed, 0, true);
    ASSERT_TRUE(n);
    EXPECT_TRUE(Same({{n->usbMode, n->method, n->efi}}, {s.to}))
        << s.from.mode << s.from.method << " -> " << n->usbMode << n->method << n->efi;
    EXPECT_FALSE(n->lockedRetry);
  }
  // Before Vista: (HDD, D) → (ZIP, D) with EFI; anything else → HDD, D, no EFI.
  auto xp = Failed({0, 0, false});
  xp.toolTimedOut = true;
  next = NextMakeAttempt(xp, 0, false);
  ASSERT_TRUE(next);
  EXPECT_TRUE(Same({{next->usbMode, next->method, next->efi}}, {{1, 0, true}}));
  // Mode 1 is already the alternative here, so the next step is the fallback.
  xp = Failed({1, 0, true});
  xp.toolTimedOut = true;
  next = NextMakeAttempt(xp, 0, false);
  ASSERT_TRUE(next);
  EXPECT_TRUE(Same({{next->usbMode, next->method, next->efi}}, {{0, 0, false}}));
}

TEST(UsbMakeRules, Texts) {
  EXPECT_EQ(UnfinishedText(30),
            "U盘启动盘制作未完成(30%)，出现未知错误。\r\n如果重试后问题依旧，请联系客服。");
  // With no failure text the notice stands alone; otherwise the text is appended with its trailing
  // blank removed, as the next check shows.
  EXPECT_EQ(DiskGoneText(""), kTextDiskGone);
  EXPECT_EQ(DiskGoneText("创建UD区失败。 "), std::string(kTextDiskGone) + "创建UD区失败。");
  EXPECT_EQ(VersionMarkerName("3.1.0.7", ""), "Ver_3.1.0.7");
  // The suffix is cut to 12 characters, so the 16 letters end at l. An empty suffix also leaves
  // out the second underscore.
  EXPECT_EQ(VersionMarkerName("3.1.0.7", "abcdefghijklmnop"), "Ver_3.1.0.7_abcdefghijkl");
  EXPECT_EQ(MakeModeCode(0, true), 1);
  EXPECT_EQ(MakeModeCode(0, false), 3);
  EXPECT_EQ(MakeModeCode(1, true), 2);
  EXPECT_EQ(MakeModeCode(1, false), 4);
  // A method other than 0 and 1 gets code 1, even without EFI.
  EXPECT_EQ(MakeModeCode(7, false), 1);
}

TEST(UsbRequestRules, MakeQuestionsAndAnswers) {
  const std::string list = "(hd1)Sim Stick (7.5 GB)";
  struct Case {
    int verdict;
    PromptAnswer answer;
    // Empty means the make does not go ahead; otherwise the value says whether EFI is included.
    // Verdict 3 stays empty even on Ok, because its prompt only tells the user that the stick is
    // too small.
    std::optional<bool> efi;
  } cases[] = {
      {0, PromptAnswer::Ok, true},     {0, PromptAnswer::Cancel, std::nullopt},
      {1, PromptAnswer::Yes, true},    {1, PromptAnswer::No, false},
      {1, PromptAnswer::Cancel, std::nullopt}, {2, PromptAnswer::Ok, true},
      {2, PromptAnswer::Cancel, std::nullopt}, {3, PromptAnswer::Ok, std::nullopt},
      {9, PromptAnswer::Ok, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeAnswerEfi(c.verdict, c.answer), c.efi) << c.verdict << " " << int(c.answer);

  auto q0 = MakeQuestion(0, list);
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->text, list + "\r\n请自行备份该U盘的重要数据，以免丢失。\r\n您确定要继续制作吗？");
  EXPECT_EQ(q0->caption, kMakeCaption);
  EXPECT_EQ(q0->buttons, PromptButtons::OkCancel);
  // Cancel is preselected, so a make that costs the stick's data needs a deliberate choice.
  EXPECT_EQ(q0->defaultAnswer, PromptAnswer::Cancel);
  auto q1 = MakeQuestion(1, list);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->buttons, PromptButtons::YesNoCancel);
  auto q2 = MakeQuestion(2, list);
  ASSERT_TRUE(q2);
  // Searched for rather than compared, so only this part of the text is pinned down.
  EXPECT_NE(q2->text.find("无法扩展EFI启动。若需要支持EFI启动，请使用更大容量U盘制作。\r\n您确定要继续制作吗？"),
            std::string::npos);
  auto q3 = MakeQuestion(3, list);
  ASSERT_TRUE(q3);
  EXPECT_EQ(q3->text, kTextTooSmall);
  EXPECT_EQ(q3->buttons, PromptButtons::Ok);
  // A verdict without a question gives no prompt at all, and callers have to test for that.
  EXPECT_FALSE(MakeQuestion(5, list));
}

TEST(UsbRequestRules, UpgradeAndRestoreQuestions) {
  const std::string list = "(hd1)Sim Stick (7.5 GB)";
  struct Case {
    int verdict;
    PromptAnswer answer;
    // As with the make, empty means stop, but a plain Ok here means without EFI. Only Yes to
    // verdict 1 turns it on, and verdict 4 ends the request whatever is pressed.
    std::optional<bool> efi;
  } cases[] = {
      {0, PromptAnswer::Ok, false},  {0, PromptAnswer::Cancel, std::nullopt},
      {1, PromptAnswer::Yes, true},  {1, PromptAnswer::No, false},
      {1, PromptAnswer::Cancel, std::nullopt}, {2, PromptAnswer::Ok, false},
      {4, PromptAnswer::Ok, std::nullopt},     {3, PromptAnswer::Ok, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpgradeAnswerEfi(c.verdict, c.answer), c.efi) << c.verdict << " " << int(c.answer);
  auto q4 = UpgradeQuestion(4, list);
  ASSERT_TRUE(q4);
  EXPECT_EQ(q4->text, kTextNotInstalled);
  auto q0 = UpgradeQuestion(0, list);
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->caption, kUpgradeCaption);
  EXPECT_EQ(q0->text, list + "\r\n即将升级U盘中的启动文件，不影响U盘中的用户数据。\r\n您确定要免格升级吗？");
  // Verdict 3 has no question here, although the answer rule above still gives false for an Ok.
  EXPECT_FALSE(UpgradeQuestion(3, list));
  // Returned directly and not as an optional: a restore has no verdict and is asked about in every
  // case.
  const Prompt r = RestoreQuestion(list);
  EXPECT_EQ(r.caption, kRestoreCaption);
  EXPECT_EQ(r.text, list + "\r\n请自行备份该U盘的重要数据，以免丢失。\r\n您确定要继续吗？");
  EXPECT_EQ(r.defaultAnswer, PromptAnswer::Cancel);
}

TEST(UsbRequestRules, OperationIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewOperationId();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // The id is a GUID without dashes. Its first two groups take 8 + 4 = 12 digits, so index 12 is
    // the first digit of the third group, which holds the version.
    EXPECT_EQ(id[12], '4') << "a version-4 GUID";
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vbx::testing

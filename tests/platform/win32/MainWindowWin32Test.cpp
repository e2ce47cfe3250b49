// The real program's main window on a simulated machine: the USB page's
// checks and confirmations, the local page's refusals, navigation while busy,
// and screenshots of the window and its pages (build folder, artefacts).
#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "SimulatedMachineTestSupport.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

using ui::ControlId;

constexpr const char* kMakeCaption = "将会删除U盘全部数据，且不可以恢复";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The program runs alone (it holds the instance mutex) on the simulated
// machine with the 8 GB, 2 GB and 3.8 GB sticks.
class MainWindowWin32 : public SimulatedMachineTest {
 protected:
  MainWindowWin32() : SimulatedMachineTest(1, true) {}
  void SetUp() override {
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    WaitForSingleObject(turn_, INFINITE);
    SimulatedMachineTest::SetUp();
  }
  void TearDown() override {
    program_.Stop();
    SetEnvironmentVariableW(L"VBX_SIMULATED_PAYLOAD_SIZES", nullptr);
    SimulatedMachineTest::TearDown();
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }

  // Starts the program with the payload sizes ("UD,EFI" in MiB) and waits
  // until the three sticks are listed.
  void Start(const char* sizes) {
    SetEnvironmentVariableW(L"VBX_SIMULATED_PAYLOAD_SIZES", win32::Widen(sizes).c_str());
    ASSERT_TRUE(program_.Start(path::Join(ExeDir(), "Veltrobox.exe"))) << "the main window appears";
    ASSERT_TRUE(WaitFor([&] { return program_.ItemCount(ui::kIdDevice) == 3; }))
        << "three sticks listed; list shows " << TextOf(program_.Control(ui::kIdDevice));
  }

  // Selects the stick with the disk number.
  void SelectStick(int disk) {
    const std::string prefix = "(hd" + std::to_string(disk) + ")";
    for (int i = 0; i < 3; ++i) {
      program_.Choose(ui::kIdDevice, i);
      if (WaitFor([&] { return TextOf(program_.Control(ui::kIdDevice)).rfind(prefix, 0) == 0; }, 3000)) return;
    }
    FAIL() << "no list entry " << prefix;
  }

  // Presses make and returns the box it opens.
  HWND PressMake() {
    program_.Click(ui::kIdMake);
    HWND box = program_.WaitDialog();
    EXPECT_NE(box, nullptr) << "a box follows the make button";
    return box;
  }

  // The request was posted: its completion box follows (the work thread's
  // text while the make is not part of the program, else the make's own
  // outcome), and the page comes back.
  void ExpectPostedAndDone() {
    HWND done = program_.WaitDialog(600000);
    ASSERT_NE(done, nullptr) << "the completion of the posted request";
    EXPECT_NE(TProgramUnderTest::DialogCaption(done), kMakeCaption)
        << "a completion, not a confirmation: " << TProgramUnderTest::DialogText(done);
    ASSERT_TRUE(TProgramUnderTest::Answer(done, TProgramUnderTest::HasButton(done, IDNO) ? IDNO : IDOK));
    EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(program_.Control(ui::kIdMake)) != 0; }))
        << "the page is enabled again after the completion";
  }

  void Picture(HWND hwnd, const std::string& name) {
    // Painted now, and the program's queue worked off, before the picture.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    Sleep(500);
    const std::string file = path::Join(ArtefactsDir(), name);
    EXPECT_TRUE(SaveWindowPicture(hwnd, file)) << file;
  }

  TProgramUnderTest program_;
  HANDLE turn_ = nullptr;
};

TEST_F(MainWindowWin32, MakeConfirmationForEachVerdict) {
  // UD 2000 MiB, EFI 1000 MiB: the 8 GB stick gets verdict 0, the 3.8 GB
  // stick verdict 1, the 2 GB stick verdict 3.
  Start("2000,1000");
  Picture(program_.Main(), "main_usb_device.png");

  struct Case {
    int disk;
    int answer;  // button pressed on the confirmation
    bool posted;
  } cases[] = {
      {1, IDCANCEL, false}, {1, IDOK, true},                       // verdict 0
      {3, IDCANCEL, false}, {3, IDYES, true}, {3, IDNO, true},     // verdict 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("disk " + std::to_string(c.disk) + " answer " + std::to_string(c.answer));
    SelectStick(c.disk);
    HWND box = PressMake();
    ASSERT_NE(box, nullptr);
    const std::string text = TProgramUnderTest::DialogText(box);
    EXPECT_EQ(TProgramUnderTest::DialogCaption(box), kMakeCaption);
    EXPECT_EQ(text.rfind("(hd" + std::to_string(c.disk) + ")", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n请自行备份该U盘的重要数据，以免丢失。\r\n"), std::string::npos) << text;
    if (c.disk == 1) {
      EXPECT_TRUE(EndsWith(text, "您确定要继续制作吗？")) << text;
      EXPECT_TRUE(TProgramUnderTest::HasButton(box, IDOK) && TProgramUnderTest::HasButton(box, IDCANCEL));
    } else {
      EXPECT_TRUE(EndsWith(text, "新版本支持EFI启动，是否扩展EFI启动支持？")) << text;
      EXPECT_TRUE(TProgramUnderTest::HasButton(box, IDYES) && TProgramUnderTest::HasButton(box, IDNO) &&
                  TProgramUnderTest::HasButton(box, IDCANCEL));
    }
    if (c.answer == IDOK && c.disk == 1) Picture(box, "make_confirmation.png");
    ASSERT_TRUE(TProgramUnderTest::Answer(box, c.answer));
    if (c.posted) ExpectPostedAndDone();
  }

  // Verdict 3: refused with the text alone; pressing make again asks the
  // same (nothing was posted in between).
  SelectStick(2);
  for (int round = 0; round < 2; ++round) {
    HWND box = PressMake();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(TProgramUnderTest::DialogText(box), "U盘空间不足，无法制作，请使用更大容量U盘制作");
    EXPECT_FALSE(TProgramUnderTest::HasButton(box, IDCANCEL));
    ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  }
}

TEST_F(MainWindowWin32, VerdictTwoLocalRefusalsAndBusyNavigation) {
  // UD 3000 MiB, EFI 1000 MiB: the 3.8 GB stick gets verdict 2.
  Start("3000,1000");
  SelectStick(3);
  HWND box = PressMake();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(EndsWith(TProgramUnderTest::DialogText(box),
                       "但由于U盘空间不足，无法扩展EFI启动。若需要支持EFI启动，请使用更大容量U盘制作。\r\n"
                       "您确定要继续制作吗？"))
      << TProgramUnderTest::DialogText(box);
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));

  // While the request's completion box is open the request is still running:
  // a sub-page button is refused with the busy text and the page stays.
  HWND done = program_.WaitDialog(600000);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogCaption(done).find(kMakeCaption), std::string::npos) << "a completion box";
  program_.Click(ui::kIdSubIso);
  HWND busy = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    busy = program_.WaitDialog(1000);
    return busy && TProgramUnderTest::DialogText(busy) == "程序正在工作，请稍候...";
  })) << "the busy text is shown";
  EXPECT_FALSE(IsWindow(done) && IsWindowVisible(done)) << "the box left open was closed first";
  ASSERT_TRUE(TProgramUnderTest::Answer(busy, IDOK));
  EXPECT_FALSE(IsWindowVisible(program_.Control(ui::kIdIsoPath))) << "the ISO page did not open";
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(program_.Control(ui::kIdMake)) != 0; }));

  // The other sub-pages, pictured.
  program_.Click(ui::kIdSubIso);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(program_.Control(ui::kIdIsoPath)) != 0; }));
  Picture(program_.Main(), "main_iso.png");
  program_.Click(ui::kIdSubHotkey);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(program_.Control(ui::kIdComputerType)) != 0; }));
  Picture(program_.Main(), "main_hotkey.png");
  program_.Click(ui::kIdSubLocal);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(program_.Control(ui::kIdWaitTime)) != 0; }));
  Picture(program_.Main(), "main_local.png");

  // The local page's refusals, in their order.
  struct Case {
    const char* wait;
    const char* password;
    const char* title;
    const char* text;
  } cases[] = {
      {"31", "", "PE", "等待时间只能输入 0-30 数字，请重新输入。"},
      {"a", "", "PE", "等待时间只能输入 0-30 数字，请重新输入。"},
      {"0", "密码", "PE", "密码不允许特殊字符，请重新输入。"},
      {"0", "a?b", "PE", "密码不允许特殊字符，请重新输入。"},
      {"0", "", "  ", "菜单名称不能为空，请重新输入。"},
      {"0", "ok1", "PE", "即将安装到本地硬盘。\r\n您确定要继续吗？"},
  };
  ASSERT_GT(program_.ItemCount(ui::kIdPartition), 0) << "the local partitions are listed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    program_.SetText(ui::kIdWaitTime, c.wait);
    program_.SetText(ui::kIdPassword, c.password);
    program_.SetText(ui::kIdMenuName, c.title);
    program_.Click(ui::kIdInstall);
    HWND refusal = program_.WaitDialog();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(TProgramUnderTest::DialogText(refusal), c.text);
    const bool confirmation = TProgramUnderTest::HasButton(refusal, IDCANCEL);
    if (confirmation) {
      EXPECT_EQ(TProgramUnderTest::DialogCaption(refusal).rfind("即将开始安装到 ", 0), 0u);
    }
    ASSERT_TRUE(TProgramUnderTest::Answer(refusal, confirmation ? IDCANCEL : IDOK));
  }
}

// The local page end to end on the UEFI machine: install through the window,
// the uninstall button comes on, uninstall, and it goes off again.
TEST_F(MainWindowWin32, LocalPageInstallsAndUninstalls) {
  // The installed program with the synthetic payload (the PE images and boot files).
  const std::string program = In("program");
  ASSERT_TRUE(CopyTree(path::Join(ExeDir(), "payload\\standin-program"), program));
  ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), "Veltrobox.exe")).c_str(),
                        win32::Widen(program + "\\Veltrobox.exe").c_str(), FALSE));
  SetEnvironmentVariableW(L"VBX_SIMULATED_PAYLOAD_SIZES", L"512,300");
  ASSERT_TRUE(program_.Start(program + "\\Veltrobox.exe")) << "the main window appears";
  ASSERT_TRUE(WaitFor([&] { return program_.ItemCount(ui::kIdDevice) == 3; }));
  program_.Click(ui::kIdSubLocal);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(program_.Control(ui::kIdWaitTime)) != 0; }));
  EXPECT_FALSE(IsWindowEnabled(program_.Control(ui::kIdUninstall))) << "nothing installed yet";
  program_.Click(ui::kIdInstall);
  HWND confirm = program_.WaitDialog();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(confirm), "即将安装到本地硬盘。\r\n您确定要继续吗？");
  ASSERT_TRUE(TProgramUnderTest::Answer(confirm, IDOK));
  HWND done = program_.WaitDialog(600000);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(done), "恭喜您，已经成功安装到本地硬盘！");
  ASSERT_TRUE(TProgramUnderTest::Answer(done, IDOK));
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(program_.Control(ui::kIdUninstall)) != 0; }));
  const std::string store = ReadFileBytes(machine_.systemStore);
  EXPECT_NE(store.find("{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}"), std::string::npos) << store;

  program_.Click(ui::kIdUninstall);
  confirm = program_.WaitDialog();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(confirm), "即将开始从本地硬盘卸载。\r\n您确定要继续吗？");
  ASSERT_TRUE(TProgramUnderTest::Answer(confirm, IDOK));
  done = program_.WaitDialog(600000);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(done), "从本地硬盘卸载成功！");
  ASSERT_TRUE(TProgramUnderTest::Answer(done, IDOK));
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(program_.Control(ui::kIdUninstall)) == 0; }));
  EXPECT_EQ(ReadFileBytes(machine_.systemStore).find("{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}"), std::string::npos);
  EXPECT_EQ(GetFileAttributesW(L"C:\\VORI"), INVALID_FILE_ATTRIBUTES) << "the PE files are gone";
}

// Without a stick: the placeholder; on Windows XP without the exFAT driver
// the ExFat choice is refused and NTFS stays.
class MainWindowBare : public Win32Test {
 protected:
  void SetUp() override {
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    WaitForSingleObject(turn_, INFINITE);
    Win32Test::SetUp();
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
    // Wine reports Windows XP (x64, 5.2 SP2) to the program.
    RegCreateKeyExW(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    RegSetValueExW(key_, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"winxp64"), sizeof L"winxp64");
  }
  void TearDown() override {
    program_.Stop();
    RegDeleteValueW(key_, L"Version");
    RegCloseKey(key_);
    RegDeleteKeyW(HKEY_CURRENT_USER, kAppDefaults);
    Win32Test::TearDown();
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  static constexpr const wchar_t* kAppDefaults = L"Software\\Wine\\AppDefaults\\Veltrobox.exe";
  TProgramUnderTest program_;
  HANDLE turn_ = nullptr;
  HKEY key_ = nullptr;
};

TEST_F(MainWindowBare, PlaceholderWithoutStickAndExFatRefused) {
  ASSERT_TRUE(program_.Start(path::Join(ExeDir(), "Veltrobox.exe")));
  ASSERT_TRUE(WaitFor([&] { return TextOf(program_.Control(ui::kIdDevice)) == "请插入需要制作启动盘的U盘"; }))
      << TextOf(program_.Control(ui::kIdDevice));
  for (int id : {ui::kIdMake, ui::kIdReset, ui::kIdUpdate}) {
    program_.Click(id);
    HWND box = program_.WaitDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(TProgramUnderTest::DialogText(box), "请插入需要制作启动盘的U盘");
    ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  }

  program_.Choose(ui::kIdFileSystem, 1);
  HWND box = program_.WaitDialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(box), kExFatNeedsPatch);
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  EXPECT_TRUE(WaitFor([&] { return TextOf(program_.Control(ui::kIdFileSystem)) == "NTFS"; }))
      << TextOf(program_.Control(ui::kIdFileSystem));

  // Escape (the cancel command the dialog manager makes of it) closes the idle
  // window in order: hidden first, then the program ends.
  PostMessageW(program_.Main(), WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(program_.Exited(30000)) << "the program ends after the window closed";
}

}  // namespace
}  // namespace vbx::testing

// WIM containers over a scripted imaging library.
#include "images/WimHandler.h"

#include <gtest/gtest.h>

#include "fakes/FakePlatform.h"
#include "images/WinImagingClass.h"

namespace vbx {
namespace {

using namespace platform;

// The arguments of one CreateWimFile call, kept so that a test can check afterwards which access
// and flags the container asked for.
struct CreateCall {
  std::string path;
  uint32_t access, disposition, flags, compression;
};

// Plays the imaging library for as long as it lives: the constructor installs it and the
// destructor installs null again, so a later test starts without a library. Because there is one
// installed library, a second living instance would replace the first. Calls are recorded and
// answered from the public fields, which a test sets before the step it wants to influence.
class FakeWimgapi : public IWimgapi {
 public:
  FakeWimgapi() { InstallWimgapi(this); }
  ~FakeWimgapi() override { InstallWimgapi(nullptr); }

  // One entry per CreateFile call: 0 opens, anything else fails with that code.
  std::vector<uint32_t> createErrors;
  std::vector<CreateCall> creates;
  // Zero lets the matching call succeed; another value makes it fail and is handed back as its
  // error code.
  uint32_t registerError = 0, tempError = 0, infoError = 0, unregisterError = 0, closeError = 0;
  uint32_t imageCount = 2;
  // Image 2 stands before image 1 on purpose: a test that expects the names as One, Two then shows
  // that the container orders them by INDEX and not by their place in the XML.
  std::string xml = "<WIM><IMAGE INDEX=\"2\"><NAME>Two</NAME></IMAGE><IMAGE INDEX=\"1\"><NAME>One</NAME></IMAGE></WIM>";
  // Filled by a successful registration and kept after unregistering. Tests call it to play
  // messages coming from the library.
  WimMessageHandler handler;
  std::vector<uintptr_t> closed;
  std::vector<std::string> tempPaths, mounts, unmounts, debug;
  int registered = 0, unregistered = 0;

  bool Load(const std::string&) override { return true; }
  bool Loaded() override { return true; }
  uintptr_t CreateWimFile(const std::string& path, uint32_t access, uint32_t disposition, uint32_t flags,
                       uint32_t compression, uint32_t& error) override {
    // Recorded before the answer is chosen, so failed calls count too and creates.size() is the
    // number of this call, starting at 1.
    creates.push_back({path, access, disposition, flags, compression});
    // Calls beyond the end of createErrors succeed. With createErrors = {11}, the first call fails
    // with 11 and the second one opens.
    const uint32_t e = creates.size() <= createErrors.size() ? createErrors[creates.size() - 1] : 0;
    if (e) {
      error = e;
      return 0;
    }
    // Differs for each call and is not 0, since 0 is the answer for a failure: the first call
    // gives 0x501, the second 0x502.
    return 0x500 + creates.size();
  }
  bool CloseHandle(uintptr_t handle, uint32_t& error) override {
    // A refused close is recorded as well, so the size of the list counts attempts.
    closed.push_back(handle);
    error = closeError;
    return closeError == 0;
  }
  bool SetTemporaryPath(uintptr_t, const std::string& folder, uint32_t& error) override {
    tempPaths.push_back(folder);
    error = tempError;
    return tempError == 0;
  }
  uint32_t GetImageCount(uintptr_t) override { return imageCount; }
  bool GetImageInformation(uintptr_t, std::string& out, uint32_t& error) override {
    error = infoError;
    if (infoError) return false;
    out = xml;
    return true;
  }
  bool RegisterMessageCallback(uintptr_t, WimMessageHandler h, uint32_t& error) override {
    error = registerError;
    // A refused registration neither stores the handler nor raises the count.
    if (registerError) return false;
    handler = std::move(h);
    ++registered;
    return true;
  }
  bool UnregisterMessageCallback(uintptr_t, uint32_t& error) override {
    ++unregistered;
    error = unregisterError;
    return unregisterError == 0;
  }
  bool MountImage(const std::string& folder, const std::string& wim, uint32_t index, const std::string& temp,
                  uint32_t&) override {
    // The arguments are joined into one string, so a single comparison checks the folder, image
    // file, index and temporary folder together.
    mounts.push_back(folder + "|" + wim + "|" + std::to_string(index) + "|" + temp);
    return true;
  }
  bool UnmountImage(const std::string& folder, const std::string& wim, uint32_t index, bool commit,
                    uint32_t&) override {
    unmounts.push_back(folder + "|" + wim + "|" + std::to_string(index) + "|" + (commit ? "1" : "0"));
    return true;
  }
  std::string ErrorMessage(uint32_t code) override { return "message " + std::to_string(code); }
  void DebugOutput(const std::string& text) override { debug.push_back(text); }
};

// A file that passes the header test and names `count` images.
std::string WimBytes(uint32_t count = 2) {
  // The length is given because the literal holds null characters; without it the string would end
  // after MSWIM.
  std::string bytes("MSWIM\0\0\0", 8);
  bytes.resize(kWimHeaderSize, '\0');
  // Just the lowest byte of the count is written, so the helper works for counts up to 255; 256
  // would read as 0.
  bytes[44] = static_cast<char>(count);
  return bytes;
}

class WimContainer : public ::testing::Test {
 protected:
  WimContainer() {
    fake.files.AddFile("C:\\img\\a.wim", WimBytes());
    fake.files.AddFile("C:\\img\\a.esd", WimBytes());
    fake.files.AddFile("C:\\img\\plain.txt", std::string(400, 'x'));
    fake.files.AddDir("C:\\Temp");
  }
  // Declared before the library, so the platform is set up first and taken down last.
  fakes::FakePlatform fake;
  FakeWimgapi library;
};

// Each row lists the library's answers and the calls they must lead to. The length of lzmsPerCall
// is also the expected number of create calls. In the first row the call without the LZMS flag
// gets a bad format and the second call, with the flag, opens. The ESD row begins with the flag,
// so the same error leaves nothing to retry and one call is made. An empty list means that the
// file was turned down before the library was asked.
TEST_F(WimContainer, OpenRetriesWithLzmsOnceAndNamesEachFailure) {
  struct Case {
    const char* what;
    std::string file;
    uint32_t compression;
    std::vector<uint32_t> errors;
    bool opens;
    std::vector<bool> lzmsPerCall;
    std::string text;
  } cases[] = {
      {"bad format, then LZMS opens", "C:\\img\\a.wim", 0, {kErrorBadFormat}, true, {false, true}, ""},
      {"bad format twice gives up", "C:\\img\\a.wim", 0, {kErrorBadFormat, kErrorBadFormat}, false,
       {false, true}, "In Open method, failed to create file with error: 11"},
      {"ESD starts with LZMS", "C:\\img\\a.esd", 0, {kErrorBadFormat}, false, {true},
       "In Open method, failed to create file with error: 11"},
      {"LZMS compression starts with LZMS", "C:\\img\\a.wim", kWimCompressLzms, {}, true, {true}, ""},
      {"encrypted", "C:\\img\\a.wim", 0, {kErrorInvalidData}, false, {false},
       "In Open method, failed to create file with error: The WIM file (or parts of it) is encrypted"},
      {"other failure", "C:\\img\\a.wim", 0, {5}, false, {false},
       "In Open method, failed to create file with error: 5"},
      {"not an image file", "C:\\img\\plain.txt", 0, {}, false, {}, "Not a WIM image file: C:\\img\\plain.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake picks its answer by the number of recorded calls, so without this a row would start
    // somewhere behind the beginning of its error list.
    library.creates.clear();
    library.createErrors = c.errors;
    TWinImagingClass owner;
    TWIMContainer container(c.file, &owner);
    container.Disposition = kWimOpenExisting;
    container.Compression = c.compression;
    EXPECT_EQ(container.Open(), c.opens);
    EXPECT_EQ(container.Opened(), c.opens);
    // Has to stop the test on a mismatch, because the loop below indexes creates by the expected
    // length.
    ASSERT_EQ(library.creates.size(), c.lzmsPerCall.size());
    for (size_t i = 0; i < c.lzmsPerCall.size(); ++i)
      EXPECT_EQ((library.creates[i].flags & kWimFlagAllowLzms) != 0, c.lzmsPerCall[i]) << "call " << i;
    EXPECT_EQ(owner.LastError, c.text);
  }
}

TEST_F(WimContainer, OpenReadsTheImageListAndCloseLetsGo) {
  TWIMContainer container("C:\\img\\a.wim");
  EXPECT_EQ(container.Disposition, kWimOpenAlways);  // the file exists
  EXPECT_EQ(container.Access, kWimGenericWrite);
  ASSERT_TRUE(container.Open()) << container.LastError;
  EXPECT_TRUE(container.Open());  // already open: no second create
  EXPECT_EQ(library.creates.size(), 1u);
  EXPECT_EQ(library.creates[0].access, kWimGenericWrite);
  // The container took the platform's temporary folder by itself, with a trailing backslash, as
  // the test set no TempPath.
  EXPECT_EQ(library.tempPaths, std::vector<std::string>{"C:\\Temp\\"});
  EXPECT_EQ(container.ImageCount, 2u);
  EXPECT_EQ(container.Names, (std::vector<std::string>{"One", "Two"}));
  ASSERT_EQ(container.Images.size(), 2u);
  EXPECT_EQ(container.Images[1]->Index, 2u);
  EXPECT_TRUE(container.Close());
  EXPECT_FALSE(container.Opened());
  EXPECT_TRUE(container.Names.empty());
  EXPECT_EQ(library.unregistered, 1);
  EXPECT_EQ(library.closed.size(), 1u);

  TWIMContainer fresh("C:\\img\\new.wim");
  EXPECT_EQ(fresh.Disposition, kWimCreateAlways);  // no such file yet
  EXPECT_TRUE(fresh.Open());                       // a created file skips the header test
}

// The create call succeeds in these rows and a later step of Open fails. The member pointer
// selects which of the fake's errors is set, so one loop covers three steps.
TEST_F(WimContainer, StepsAfterCreatingTheFileReportTheirErrorAndCloseIt) {
  struct Case {
    const char* what;
    uint32_t FakeWimgapi::*field;
    std::string text;
  } cases[] = {
      {"callback", &FakeWimgapi::registerError, "Failed to register callback with error 87"},
      {"temporary path", &FakeWimgapi::tempError, "Failed to set the temporary path: 87"},
      {"image information", &FakeWimgapi::infoError, "Failed to get image information with error: 87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library.registerError = library.tempError = library.infoError = 0;
    library.*(c.field) = 87;
    library.closed.clear();
    TWinImagingClass owner;
    TWIMContainer container("C:\\img\\a.wim", &owner);
    EXPECT_FALSE(container.Open());
    EXPECT_EQ(owner.LastError, c.text);
    // Counted while the container is still alive, so the close was made by Open and not by the
    // destructor.
    EXPECT_EQ(library.closed.size(), 1u);  // the file handle is not left open
  }
  library.registerError = library.tempError = library.infoError = 0;
  TWinImagingClass owner;
  TWIMContainer container("C:\\img\\a.wim", &owner);
  container.TempPath = "Q:\\nowhere\\";
  // Now the library accepts everything and the folder itself is refused. The error text names the
  // image file, not the folder.
  fake.files.unwritableDirs.insert("q:\\nowhere");
  EXPECT_FALSE(container.Open());
  EXPECT_EQ(owner.LastError, "Failed to set a temporary directory for file: C:\\img\\a.wim");
}

// Close answers false and names the step that failed, yet the container no longer counts as opened
// in any row. A caller can't repeat a failed Close on the same open state.
TEST_F(WimContainer, CloseNamesWhatTheLibraryRefused) {
  struct Case {
    uint32_t unregisterError, closeError;
    std::string text;
  } cases[] = {
      {5, 0, "Failed to unregister callback with error: 5"},
      {0, 6, "In Close, failed to close the WIM Container with error: 6"},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    library.unregisterError = library.closeError = 0;
    TWinImagingClass owner;
    TWIMContainer container("C:\\img\\a.wim", &owner);
    ASSERT_TRUE(container.Open());
    // Set after Open, so that the opening runs against a library that refuses nothing and the
    // error belongs to Close.
    library.unregisterError = c.unregisterError;
    library.closeError = c.closeError;
    EXPECT_EQ(container.Close(), c.text.empty());
    EXPECT_EQ(owner.LastError, c.text);
    EXPECT_FALSE(container.Opened());
  }
  library.unregisterError = library.closeError = 0;
}

// A value with no right in it, or with a bit outside the three rights, becomes plain read access.
// The value is replaced and not masked: kWimGenericWrite | 1 gives read, not write.
TEST_F(WimContainer, SetAccessKeepsOnlyCombinationsOfTheThreeRights) {
  struct Case {
    uint32_t in, out;
  } cases[] = {
      {kWimGenericRead, kWimGenericRead},
      {kWimGenericWrite, kWimGenericWrite},
      {kWimGenericMount, kWimGenericMount},
      {kWimGenericRead | kWimGenericMount, kWimGenericRead | kWimGenericMount},
      {kWimGenericRead | kWimGenericWrite | kWimGenericMount, kWimGenericRead | kWimGenericWrite | kWimGenericMount},
      {0, kWimGenericRead},
      {0x10000000, kWimGenericRead},
      {kWimGenericWrite | 1, kWimGenericRead},
  };
  for (const auto& c : cases) {
    TWIMContainer container;
    container.SetAccess(c.in);
    EXPECT_EQ(container.Access, c.out) << std::hex << c.in;
  }
}

TEST_F(WimContainer, MountChecksTheIndexBeforeTouchingTheFolderOrTheLibrary) {
  fake.files.AddFile("C:\\mnt\\keep.txt", "x");
  // Image indexes start at 1 and the file holds two images, so 0 and 3 are the nearest values
  // outside the range.
  for (uint32_t index : {0u, 3u}) {
    EXPECT_FALSE(TWIMContainer::MountImage("C:\\img\\a.wim", index, "C:\\mnt"));
    EXPECT_FALSE(TWIMContainer::UnmountImage("C:\\img\\a.wim", index, true, "C:\\mnt"));
  }
  // A mount that goes ahead clears its folder, so the surviving file shows that the index was
  // checked first.
  EXPECT_TRUE(fake.files.FileExists("C:\\mnt\\keep.txt"));
  EXPECT_TRUE(library.mounts.empty());
  EXPECT_TRUE(library.unmounts.empty());
  EXPECT_FALSE(TWIMContainer::MountImage("C:\\img\\plain.txt", 1, "C:\\mnt"));

  EXPECT_TRUE(TWIMContainer::MountImage("C:\\img\\a.wim", 2, "C:\\mnt"));
  EXPECT_EQ(library.mounts, std::vector<std::string>{"C:\\mnt|C:\\img\\a.wim|2|C:\\Temp\\"});
  // Stops the test when nothing was deleted, because back() needs an element.
  ASSERT_FALSE(fake.shell.deletes.empty());
  EXPECT_EQ(fake.shell.deletes.back(), "C:\\mnt");
  // The mount hands the folder to the shell for deletion, and it has to exist again when the call
  // returns.
  EXPECT_TRUE(fake.files.DirExists("C:\\mnt"));
  EXPECT_TRUE(TWIMContainer::UnmountImage("C:\\img\\a.wim", 1, false, "C:\\mnt"));
  EXPECT_EQ(library.unmounts, std::vector<std::string>{"C:\\mnt|C:\\img\\a.wim|1|0"});
  EXPECT_EQ(library.creates.back().access, kWimGenericRead);
}

TEST_F(WimContainer, MessagesSkipSystemFilesAndReachTheOwner) {
  TWinImagingClass owner;
  TWIMContainer container("C:\\img\\a.wim", &owner);
  ASSERT_TRUE(container.Open());
  ASSERT_TRUE(library.handler);
  struct Case {
    const char* file;
    bool processed;
  } cases[] = {
      {"D:\\pagefile.sys", false},
      {"d:\\SYSTEM VOLUME INFORMATION\\x", false},
      {"D:\\Windows\\CSC\\v2.0.6", false},
      {"D:\\$Recycle.Bin\\S-1", false},
      {"D:\\$WINDOWS.~BT\\Sources", false},
      {"D:\\Windows\\System32\\pagefile.sys", true},
      {"D:\\Users\\me\\hiberfil.sys.txt", true},
      {"D:\\Windows\\explorer.exe", true},
  };
  for (const auto& c : cases) {
    // Starts as true, so a false afterwards was written by the handler.
    bool process = true;
    WimMessage m{kWimMsgProcess, c.file, 0, 0, &process};
    EXPECT_FALSE(library.handler(m));
    EXPECT_EQ(process, c.processed) << c.file;
  }
  // Skipped files are counted too: five skipped and three processed make 8.
  EXPECT_EQ(owner.ProcessedFiles, 8u);

  int progressEvents = 0;
  owner.OnProgress = [&] { ++progressEvents; };
  // The two numbers of a progress message are the percentage and the remaining milliseconds; there
  // is no file to decide on, so the pointer is null.
  WimMessage progress{kWimMsgProgress, "", 42, 9000, nullptr};
  library.handler(progress);
  EXPECT_EQ(owner.Percent, 42u);
  EXPECT_EQ(owner.RemainingMs, 9000u);
  EXPECT_EQ(progressEvents, 1);

  WimMessage error{kWimMsgError, "D:\\locked.dat", 32, 0, nullptr};
  library.handler(error);
  EXPECT_EQ(owner.LastError, "ERROR: message 32\r\n\r\nD:\\locked.dat [err = 32]");
  WimMessage warning{kWimMsgWarning, "D:\\w", 5, 0, nullptr};
  library.handler(warning);
  EXPECT_EQ(library.debug.back(), "WARNING: D:\\w [err = 5]");

  // Set last, because from here on the handler answers true. The text message is still written to
  // the debug output.
  owner.Abort = true;
  WimMessage text{kWimMsgText, "hello", 0, 0, nullptr};
  EXPECT_TRUE(library.handler(text));  // the abort flag is the answer
  EXPECT_EQ(library.debug.back(), "TEXT: hello");
}

// No FakeWimgapi is created here, so there is no library to call. Opening and mounting fail, but
// the image list is read directly from the file's header and XML and needs no library.
TEST(WimLibraryMissing, ContainersFailClearlyWhileListingStillWorks) {
  fakes::FakePlatform fake;
  fake.files.AddDir("C:\\Temp");
  std::string bytes = WimBytes(1);
  // Eleven characters of two bytes each, <WIM></WIM>, hence the length of 22. It has to be given
  // because every second byte is null.
  const std::string xml = std::string("<\0W\0I\0M\0>\0<\0/\0W\0I\0M\0>\0", 22);
  // The XML size goes to offset 72 and its position to offset 80. One byte is enough for each, as
  // the remaining bytes of the fields are already zero.
  bytes[72] = static_cast<char>(xml.size());
  bytes[80] = static_cast<char>(kWimHeaderSize);
  fake.files.AddFile("C:\\a.wim", bytes + xml);
  EXPECT_FALSE(WimgapiLoaded());
  EXPECT_FALSE(LoadWimgapi("C:\\Tools\\wimgapi.dll"));
  TWinImagingClass owner;
  TWIMContainer container("C:\\a.wim", &owner);
  EXPECT_FALSE(container.Open());
  EXPECT_EQ(owner.LastError, "In Open method, failed to create file with error: 126");
  EXPECT_FALSE(TWIMContainer::MountImage("C:\\a.wim", 1, "C:\\mnt"));
  EXPECT_TRUE(owner.ReadImageList("C:\\a.wim")) << owner.LastError;
  EXPECT_EQ(owner.Count(), 1u);
  EXPECT_EQ(owner.Get(0)->Index, 1);
  EXPECT_EQ(owner.Get(0)->Name, "");  // no IMAGE element: its index only
}

}  // namespace
}  // namespace vbx

// What the disk tools print, as their drivers read it: fbinst (info sizes
// and quiet commands), PartAssist logs, GDisk32's result line, and the lines
// and callbacks of a file-system check.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "disk/FbinstClass.h"
#include "disk/GDiskClass.h"
#include "disk/PartAssistClass.h"
#include "disk/VolumeOperations.h"

using namespace vbx;

namespace {

// Check reports failure without ever calling its callback, so the checker in case 4 sees only the
// events that the target hands to HandleEvent itself.
class NoVolumeTools : public platform::IVolumeTools {
 public:
  bool CheckAvailable() override { return true; }
  bool Check(const std::string&, const std::string&, const platform::CheckOptions&,
             const platform::CheckCallback&) override {
    return false;
  }
  bool CanOpenExclusive(const std::string&) override { return true; }
};

}  // namespace

// The selector, exit code and list position are drawn before the switch, whichever case runs, so
// the rest of the input is left for the chosen parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t which = in.ConsumeIntegralInRange<uint8_t>(0, 4);
  const uint32_t exitCode = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  const int position = in.ConsumeIntegralInRange<int>(-1, 8);

  fuzzing::Machine m;
  // Captures the provider by reference, so each process a driver starts takes the next piece of
  // input as its output, up to 128 KiB, while the exit code stays the same for all of them. Once
  // the input is used up, further runs print nothing.
  m.fake.processes.behaviour = [&](const platform::ProcessStart&) {
    fakes::FakeRun run;
    run.exitCode = exitCode;
    run.output = in.ConsumeRandomLengthString(1 << 17);
    return run;
  };
  switch (which) {
    case 0: {
      bool found = false;
      const std::string text = in.ConsumeRemainingBytesAsString();
      const uint32_t bytes = disk::BootAreaBytes(text, found);
      // A size without the found flag is a broken promise, while found with 0 bytes is allowed.
      fuzzing::Expect(found || bytes == 0, "no sizes, no bytes");
      // 1024 passes and 1000 aborts. UINT32_MAX is let through by name because it is not a
      // multiple of 512.
      fuzzing::Expect(bytes % 512 == 0 || bytes == UINT32_MAX, "whole sectors");
      break;
    }
    case 1: {
      m.Tool("fbinst.exe");
      m.fake.files.AddFile("C:\\menu.cfg", std::string(1000, 'm'));
      disk::TFbinstClass fb(m.Config());
      uint32_t bytes = 0;
      (void)fb.GetDataSize(1, bytes);
      (void)fb.Format(1, false, true, false, 16);
      (void)fb.AddMenu(1, "C:\\menu.cfg");
      (void)fb.AddFile(1, "C:\\menu.cfg", true, "a\\b");
      break;
    }
    case 2: {
      const auto lines = disk::NormalizeLogLines(in.ConsumeRemainingBytesAsString());
      // One string serves all three lookups, so a later lookup starts with whatever the earlier
      // one left in it.
      std::string value;
      for (const char* name : {"Result", "Error", "Hard Disk"}) (void)disk::LogValue(lines, name, value);
      (void)disk::IsStarredInList(lines, 1, position);
      break;
    }
    case 3: {
      m.Tool("GDisk32.exe");
      m.Config().WorkDir = "C:\\Work\\";
      disk::TGDiskClass g(m.Config());
      (void)g.CreatePartition(1, 0, 0);
      (void)g.CreateEfiPartition(1, 100);
      (void)g.WipeDisk(1);
      break;
    }
    case 4: {
      NoVolumeTools tools;
      disk::TMagFmtChkDsk check(tools);
      check.OnMessage = [](const std::string&, bool&) {};
      check.OnProgress = [](uint32_t, bool&) {};
      // The type alone takes a byte of input, so every pass shrinks the rest and the loop ends.
      // Fields drawn after the input runs out get their lowest value or an empty string.
      while (in.remaining_bytes() > 0) {
        platform::CheckEvent e;
        e.type = in.ConsumeIntegralInRange<int>(0, 30);
        e.percent = in.ConsumeIntegral<uint32_t>();
        e.done = in.ConsumeBool();
        e.text = in.ConsumeRandomLengthString(256);
        (void)check.HandleEvent(e);
      }
      // Checked once after the whole sequence, since the message and the two flags build up over
      // the events.
      fuzzing::Expect(check.FirstMessage.empty() || check.ProblemsFound || check.FreeSpaceMarked,
                      "a first message only with a finding");
      break;
    }
  }
  return 0;
}

// What wimlib-imagex and DISM print, as their drivers read it: the output in
// pieces as a pipe hands it over, the line picked from each piece, the
// progress percentages, and DISM's answers to its help.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/TextHelpers.h"
#include "fakes/FakeServices.h"
#include "images/DismClass.h"
#include "images/WimlibClass.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> pieces;
  // A piece ends at 512 bytes or at a backslash followed by a character other than a backslash, so
  // short and empty pieces occur. Input that runs out early gives fewer than 16 pieces and leaves
  // both help texts empty.
  for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) pieces.push_back(in.ConsumeRandomLengthString(512));
  const std::string help = in.ConsumeRandomLengthString(1024);
  const std::string exportHelp = in.ConsumeRemainingBytesAsString();

  fuzzing::Machine m;
  fakes::FakeServices services;
  services.startTypes["VSS"] = platform::kServiceDemandStart;
  m.Tool("amd64\\wimlib-imagex.exe");
  m.Tool("amd64\\libwim-15.dll");
  m.Tool("amd64\\dism.exe");
  m.fake.files.versions[fakes::FakeFileSystem::Key(std::string(fuzzing::kToolDir) + "amd64\\dism.exe")] = "10.0.1.0";
  m.fake.files.AddFile("C:\\Windows\\system32\\Dism.exe", "system dism");
  m.fake.files.versions[fakes::FakeFileSystem::Key("C:\\Windows\\system32\\Dism.exe")] = "6.1.0.0";
  m.fake.files.AddFile("D:\\a.wim", "not an image file");
  // Counts process starts across both drivers, since replies go by order of start and not by
  // program: start 0 gets the pieces, start 1 the help text, and later ones the export help. The
  // wimlib call therefore has to stay ahead of the DISM check.
  int run = 0;
  m.fake.processes.behaviour = [&](const platform::ProcessStart&) {
    fakes::FakeRun r;
    if (run == 0) r.pieces = pieces;
    else r.output = run == 1 ? help : exportHelp;
    ++run;
    return r;
  };

  for (const auto& piece : pieces) {
    const std::string line = PickStreamLine(piece);
    // An empty pick passes too, because find gives 0 for an empty string.
    fuzzing::Expect(piece.find(line) != std::string::npos, "the picked line comes from the piece");
    int percent = 0;
    if (ParseWimlibProgress(line, percent))
      fuzzing::Expect(line.find('%') != std::string::npos, "a percentage needs its sign");
    (void)IsSafeQuotedText(piece);
  }

  TWimlibClass wimlib(m.Config(), true);
  wimlib.OnMessage = [](TWimlibClass&, uint8_t, const std::string& text) {
    // Holds when trimming the text again changes nothing, so an empty message is accepted.
    fuzzing::Expect(text == Trim(text), "messages are trimmed");
  };
  wimlib.OnProgress = [](TWimlibClass&, uint8_t, int) {};
  (void)wimlib.SetImageInfo("D:\\a.wim", 1, "name", "name");

  TDismClass dism(m.Config(), true);
  (void)dism.IsDismAvailable();
  // Fails just when export support is reported while Available is false.
  fuzzing::Expect(dism.Available || !dism.ExportDriverSupported, "no driver export without DISM");
  return 0;
}

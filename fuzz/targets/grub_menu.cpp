// The menu embedded at the end of the grub4dos loader file: found from the
// last "timeout 0", an entry removed, a password put in, written back; and
// the grub4dos MBR check of the boot sectors.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "disk/GrubInstClass.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int entry = in.ConsumeIntegralInRange<int>(-2, 40);
  const bool cut = in.ConsumeBool();
  const std::string password = in.ConsumeRandomLengthString(32);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  (void)disk::MbrAreaHasGrub(bytes, "grvbx");

  fuzzing::Machine m;
  const std::string loader = "C:\\grvbx";
  m.fake.files.AddFile(loader, bytes);
  disk::EmbeddedMenu menu;
  if (!disk::ReadEmbeddedMenu(loader, menu)) return 0;
  fuzzing::Expect(menu.start <= bytes.size(), "the menu starts inside the file");
  auto removed = menu.lines;
  disk::RemoveEntryLines(removed, entry);
  fuzzing::Expect(removed.size() <= menu.lines.size(), "removing an entry never adds lines");
  disk::InsertPasswordLines(menu.lines, password, entry);
  if (disk::WriteEmbeddedMenu(loader, menu, cut)) {
    disk::EmbeddedMenu back;
    fuzzing::Expect(disk::ReadEmbeddedMenu(loader, back), "a written menu reads back");
  }
  return 0;
}

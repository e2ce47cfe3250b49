// What bcdedit and oscdimg print, as the boot drivers read it: bcdedit
// listings (plain and verbose), the identifier of a new entry, one-line
// results, boot.ini, and oscdimg's end of output.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "boot/BCDEditClass.h"
#include "core/TextHelpers.h"
#include "boot/OscdimgClass.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string needle = in.ConsumeRandomLengthString(48);
  const std::string second = in.ConsumeRandomLengthString(4096);
  const std::string output = in.ConsumeRemainingBytesAsString();
  fuzzing::Machine m;

  const auto lines = ParseBcdListing(output);
  (void)WithoutCustomLines(lines);
  (void)SplitLines(Trim(output));
  std::string error;
  (void)JudgeOneLine(output, error);
  (void)IdentifierFromOutput(output);
  (void)ReduceElementValue(output);
  const std::string id = FindIdentifierByDescription(lines, needle);
  (void)FindElementRaw(lines, id.empty() ? needle : id, "device");
  (void)FindElementRaw(lines, "{current}", needle);
  (void)HasIdentifier(lines, needle);
  std::string previous;
  const int state = LocalStateFromListings(output, second, previous);
  fuzzing::Expect(state >= 0, "a listing gives a state");
  (void)LocalStateFromBootIni(output, needle, previous);
  (void)LoaderBootType(needle);
  (void)IsStoreFile(needle);
  (void)JudgeDoneOutput(output, error);
  return 0;
}

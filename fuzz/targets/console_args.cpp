// The console command line: the arguments after the console switch, split
// here at NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tasks/ConsoleFront.h"

using namespace vbx;

// Each NUL byte closes one argument and opens the next, so n NULs give n+1 arguments: the bytes
// "a", NUL, "b" become {"a", "b"}, and empty input still gives one empty argument. The command
// must be set even when parsing reports an error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  const ConsoleOptions o = ParseConsoleArguments(args);
  fuzzing::Expect(!o.command.empty(), "a command is always chosen");
  // The disk, size and file-system promises hold only for options parsed without an error.
  if (o.error.empty()) {
    if (o.command == "make" || o.command == "upgrade" || o.command == "restore" || o.command == "layout")
      fuzzing::Expect(o.disk >= 0, "a disk command names its disk");
    fuzzing::Expect(o.udMiB <= 65535 && o.efiMiB <= 65535, "sizes stay in range");
    fuzzing::Expect(o.fileSystem >= 0 && o.fileSystem <= 2, "a known file system");
  }
  return 0;
}

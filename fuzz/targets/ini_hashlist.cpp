// The hash list ("Data\Hash": name=value lines) and private-profile values
// read through the file-system seam.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/AppConfig.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string name = in.ConsumeRandomLengthString(64);
  std::string value = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  HashList list;
  list.LoadText(text);
  const std::string saved = list.SaveText();
  HashList again;
  again.LoadText(saved);
  fuzzing::Expect(again.SaveText() == saved, "a saved list reads back to the same text");
  (void)list.Get("Branch");

  // A name without "=" or a line break and a value on one line survive Set, Save and Load.
  const bool plainName = !name.empty() && name.find_first_of("=\r\n") == std::string::npos;
  const bool plainValue = value.find_first_of("\r\n") == std::string::npos;
  if (plainName && plainValue) {
    list.Set(name, value);
    fuzzing::Expect(list.Get(name) == value, "a set value reads back");
    HashList reread;
    reread.LoadText(list.SaveText());
    fuzzing::Expect(reread.Get(name) == value, "a set value survives saving");
    fuzzing::Expect(list.Remove(name), "a set value can be removed");
  }

  fuzzing::Machine m;
  const std::string config = "C:\\VBX\\Data\\Config";
  m.fake.files.AddFile(config, text);
  (void)ReadIniValue(config, "Config", "ISOPath");
  (void)ReadIniValue("C:\\VBX\\Data\\..\\Data\\Config", "Config", name);
  (void)m.fake.files.IniSections(config);
  return 0;
}

// The OS image catalogue as the environment check reads it from the server:
// entries, nested lists, inheritance from the parent, classification against
// the computer, and the download file each entry would be kept in.
//
// Input: one byte for the computer (architecture, UEFI, GPT system disk,
// memory), then the document as served.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Path.h"
#include "online/ComputerInfo.h"
#include "online/OnlineTestSupport.h"

using namespace vbx;
using namespace vbx::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  fuzzing::Machine m;
  TAppConfig& config = m.Config();
  config.IsoDir = "D:\\Veltrobox\\ISO\\";
  testing::FakeHttp http;
  const std::string url = "http://h/os.json";
  http.responses[url].body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  TComputerInfo info(config, &http, nullptr);
  info.Architecture = options & 3;
  info.IsUefi = (options & 4) != 0;
  info.hooks.systemDiskGpt = [options] { return (options & 8) != 0; };
  info.MemoryMB = (options >> 4) * 1024;
  info.OsShortName = "10";
  info.OsEdition = "Professional";
  info.SetCatalogue(url, true, "");
  info.FetchCatalogue();
  fuzzing::Expect(info.CatalogueLoaded == (info.Count() > 0), "loaded exactly when entries were read");
  fuzzing::Expect(info.CatalogueLoaded || info.ErrorText == kTextCatalogueFailed, "a failure says so");
  for (size_t i = 0; i < info.Count(); ++i) {
    const TOnlineOSItem& item = *info.Item(i);
    fuzzing::Expect(info.Find(item.Key) == &item, "every entry is found by its key");
    fuzzing::Expect(item.Support <= kSupportNone && item.Bit <= archX86, "classes within their tables");
    fuzzing::Expect(item.File.empty() || path::ExtractFilePath(item.File) == config.IsoDir,
                    "a download stays in the image folder");
    fuzzing::Expect(!item.Parent || item.Parent->Key + ":" + std::to_string(item.Position) == item.Key,
                    "a child's key extends its parent's");
  }
  fuzzing::Expect(info.DisplayOrder().size() == info.Count(), "the pages list every entry once");
  return 0;
}

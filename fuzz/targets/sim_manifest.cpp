// The simulated-disk manifest: [DiskN] sections with the image, the device
// names, the bus, and FolderK overrides, read through the INI reader of the
// file-system seam.
#include <cstdint>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "disk/SimulatedDisks.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Machine m;
  const std::string manifest = "C:\\sim\\disks.ini";
  m.fake.files.AddFile(manifest, std::string(reinterpret_cast<const char*>(data), size));
  std::string error;
  const auto disks = disk::ReadManifest(manifest, &error);
  std::set<int> numbers;
  for (const auto& d : disks) {
    fuzzing::Expect(d.number >= 0 && d.number <= 15, "disk numbers 0-15");
    fuzzing::Expect(numbers.insert(d.number).second, "one section per disk number");
    fuzzing::Expect(!d.image.empty(), "every disk has an image");
    (void)disk::PartitionFolder(d, 1048576);
    (void)disk::BusTypeName(d.busType);
  }
  fuzzing::Expect(disks.empty() || error.empty(), "a refused manifest lists no disks");
  return 0;
}

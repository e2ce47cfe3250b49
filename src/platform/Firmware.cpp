#include "platform/Firmware.h"

#include <optional>

#include "platform/Platform.h"

namespace vbx::platform {

namespace {

class NoFirmware : public IFirmware {
 public:
  bool ReadSmbios(SmbiosData&, std::string& error) override {
    error = "No firmware tables";
    return false;
  }
};

// Reads the table from the file the simulation variable names, while it is
// set; otherwise asks the installed firmware.
class SimulatedFirmware : public IFirmware {
 public:
  IFirmware* inner = nullptr;

  bool ReadSmbios(SmbiosData& data, std::string& error) override {
    const auto file = Env().Variable(kSimulatedSmbiosVariable);
    if (!file || file->empty()) {
      if (inner) return inner->ReadSmbios(data, error);
      return none_.ReadSmbios(data, error);
    }
    data = {};
    auto in = Files().Open(*file, OpenMode::ReadShared);
    const auto size = in ? in->Size() : std::nullopt;
    // A structure table is at most 64 KiB in 2.x form; a few MiB leaves room for 3.x.
    constexpr uint64_t kLimit = 4u << 20;
    if (!size || *size > kLimit) {
      error = "Simulated SMBIOS table not readable: " + *file;
      return false;
    }
    data.table.resize(static_cast<size_t>(*size));
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until the table is full. An
    // early end counts as failure, and the partial table is dropped.
    while (done < data.table.size()) {
      const int64_t got = in->Read(data.table.data() + done, data.table.size() - done);
      if (got <= 0) {
        data.table.clear();
        error = "Simulated SMBIOS table not readable: " + *file;
        return false;
      }
      done += static_cast<size_t>(got);
    }
    data.majorVersion = 3;
    data.minorVersion = 0;
    return true;
  }

 private:
  NoFirmware none_;
};

SimulatedFirmware& Layer() {
  static SimulatedFirmware layer;
  return layer;
}

}  // namespace

IFirmware& Firmware() { return Layer(); }

// Keeps the bare pointer without owning it, so the object must outlive its use.
void InstallFirmware(IFirmware* firmware) { Layer().inner = firmware; }

bool SplitRawSmbiosBlock(const uint8_t* block, size_t size, SmbiosData& data) {
  data = {};
  constexpr size_t kHeader = 8;
  if (!block || size < kHeader) return false;
  // The length is little-endian: bytes 10 02 00 00 (hex) give 528.
  const uint32_t length = static_cast<uint32_t>(block[4]) | static_cast<uint32_t>(block[5]) << 8 |
                          static_cast<uint32_t>(block[6]) << 16 | static_cast<uint32_t>(block[7]) << 24;
  // Subtracting is sound because size is at least kHeader here. Bytes beyond the stated length are
  // ignored.
  if (length > size - kHeader) return false;
  data.majorVersion = block[1];
  data.minorVersion = block[2];
  data.table.assign(block + kHeader, block + kHeader + length);
  return true;
}

}  // namespace vbx::platform

// Builds SMBIOS structure tables byte by byte for the tests: structures with
// their formatted area and strings, and the machines the tests describe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vbx::testing {

class SmbiosBuilder {
 public:
  // One structure: type, handle, the formatted area after the 4-byte header,
  // then its strings (none: the two terminating NULs).
  SmbiosBuilder& Add(uint8_t type, std::vector<uint8_t> body, std::initializer_list<std::string> strings = {}) {
    const size_t length = body.size() + 4;
    bytes_.push_back(type);
    bytes_.push_back(static_cast<uint8_t>(length));
    bytes_.push_back(static_cast<uint8_t>(handle_));
    bytes_.push_back(static_cast<uint8_t>(handle_ >> 8));
    ++handle_;
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    for (const auto& s : strings) {
      bytes_.insert(bytes_.end(), s.begin(), s.end());
      bytes_.push_back(0);
    }
    if (strings.size() == 0) bytes_.push_back(0);
    bytes_.push_back(0);
    return *this;
  }
  // Type 1: maker (string 1), product (string 2).
  SmbiosBuilder& System(const std::string& maker, const std::string& product = "Model") {
    std::vector<uint8_t> body(0x1B - 4, 0);
    body[0] = maker.empty() ? 0 : 1;
    body[1] = maker.empty() ? 1 : 2;
    if (maker.empty()) return Add(1, body, {product});
    return Add(1, body, {maker, product});
  }
  // Type 2: maker (string 1, or none when empty).
  SmbiosBuilder& Baseboard(const std::string& maker) {
    std::vector<uint8_t> body(0x0F - 4, 0);
    body[0] = maker.empty() ? 0 : 1;
    if (maker.empty()) return Add(2, body);
    return Add(2, body, {maker});
  }
  // Type 3: chassis type byte as given (lock bit included).
  SmbiosBuilder& Enclosure(uint8_t chassis) {
    std::vector<uint8_t> body(0x15 - 4, 0);
    body[1] = chassis;
    return Add(3, body);
  }
  // Type 4: maker and version strings.
  SmbiosBuilder& Processor(const std::string& version) {
    std::vector<uint8_t> body(0x2A - 4, 0);
    body[0x07 - 4] = 1;
    body[0x10 - 4] = 2;
    return Add(4, body, {"Intel(R) Corporation", version});
  }
  // Type 17: the size word, memory type, speed, maker; `extended` is written
  // only with a long (2.7) structure.
  SmbiosBuilder& Memory(uint16_t size, uint8_t memoryType, uint16_t speed, const std::string& maker,
                        bool longForm = true, uint32_t extended = 0) {
    std::vector<uint8_t> body((longForm ? 0x22 : 0x1B) - 4, 0);
    body[0x0C - 4] = static_cast<uint8_t>(size);
    body[0x0D - 4] = static_cast<uint8_t>(size >> 8);
    body[0x10 - 4] = 1;  // device locator
    body[0x12 - 4] = memoryType;
    body[0x15 - 4] = static_cast<uint8_t>(speed);
    body[0x16 - 4] = static_cast<uint8_t>(speed >> 8);
    body[0x17 - 4] = maker.empty() ? 0 : 2;
    if (longForm) {
      for (int i = 0; i < 4; ++i) body[0x1C - 4 + i] = static_cast<uint8_t>(extended >> (8 * i));
    }
    if (maker.empty()) return Add(17, body, {"DIMM 0"});
    return Add(17, body, {"DIMM 0", maker});
  }
  SmbiosBuilder& End() { return Add(127, {}); }

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
  uint16_t handle_ = 0;
};

}  // namespace vbx::testing

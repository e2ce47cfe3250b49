// The boot hotkey lookup: a built-in table of makers and their boot-menu
// keys, this computer's maker and chassis from its SMBIOS data, and the
// memory modules and processor that the same data describes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "online/SmbiosTable.h"
#include "platform/Firmware.h"

namespace vbx::online {

enum TComputerType : uint8_t { ctAuto = 0, ctDesktop = 1, ctNotebook = 2 };
// Display names, indexed by the type.
inline constexpr const char* kComputerTypeNames[3] = {"", "台式机", "笔记本"};
// The captions of a brand's key and of this computer's key.
inline constexpr const char* kTextBrandHotkey = "该机型的U盘启动快捷键：";
inline constexpr const char* kTextOwnHotkey = "本机U盘启动快捷键：";

// One row of the brand table: the maker as the firmware reports it, the
// brand's Chinese name, the desktop key, the notebook key (empty: not known).
using BrandRow = std::array<std::string, 4>;

// Reads the SMBIOS table; false with the reason in `error` when there is none.
using SmbiosSource = std::function<bool(platform::SmbiosData& data, std::string& error)>;

class THotkeyClass {
 public:
  // Reads the SMBIOS table through the platform's firmware.
  THotkeyClass();
  explicit THotkeyClass(SmbiosSource source);

  // Parses the brand table and reads the SMBIOS data, once; later calls only
  // report the state. True when both are available. Safe to call from any
  // thread: the first caller loads, the others wait for it.
  bool Load();
  // The key that starts a computer of the maker (this computer's maker when
  // empty) and type (this computer's type for ctAuto) from USB; empty when
  // no key is known.
  std::string GetHotkey(const std::string& maker, TComputerType type);
  // This computer's type from its first enclosure: a notebook only for the
  // chassis type "Notebook"; a desktop otherwise and without SMBIOS data.
  TComputerType ComputerType();
  // The brands that have a key for the type, sorted; true when there is one.
  bool BrandNames(TComputerType type, std::vector<std::string>& list);
  // This computer's maker: the first baseboard maker that is not empty, else
  // the system maker; empty without SMBIOS data.
  std::string OwnMaker();

  // Filled by Load.
  uint64_t MemoryMB() const { return memoryMB_; }
  const std::string& ProcessorText() const { return processor_; }
  const std::vector<std::string>& MemoryModules() const { return modules_; }
  // Why the SMBIOS data could not be read (empty when it was).
  const std::string& LastError() const { return lastError_; }
  // The rows of the brand table, in their order.
  const std::vector<BrandRow>& Rows();

  // The built-in table as JSON text, and the parse of such a text: rows that
  // are not arrays of exactly four strings are skipped.
  static const char* BuiltInBrandTable();
  static std::vector<BrandRow> ParseBrandTable(const std::string& json);
  // The text of one memory module as the environment check shows it:
  // "<maker> <type> <speed> <size>GB" without any "unknown".
  static std::string MemoryModuleText(const SmbiosMemoryDevice& module);

 private:
  void LoadLocked();
  SmbiosSource source_;
  std::mutex lock_;
  bool loaded_ = false;
  bool tableParsed_ = false;
  bool smbiosRead_ = false;
  std::vector<BrandRow> rows_;
  TSmbiosTable smbios_;
  uint64_t memoryMB_ = 0;
  std::string processor_;
  std::vector<std::string> modules_;
  std::string lastError_;
};

}  // namespace vbx::online

/*
 * Finds the boot key of a computer in a built-in JSON table of firmware maker names, and collects
 * memory and processor texts from the SMBIOS data on the way. Load does all the parsing and
 * reading on first use; GetHotkey and BrandNames call it themselves, while the plain accessors in
 * the header need an earlier Load. After that the fields no longer change, so they are read
 * without the lock. Table and SMBIOS data fail separately: a lookup by maker and type needs the
 * table alone, while an empty maker or ctAuto is filled in from the SMBIOS data.
 */
#include "online/HotkeyClass.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/Path.h"
#include "core/TextHelpers.h"

namespace vbx::online {

namespace {

// The brand table, one row per line in the order of the lookups: the maker as
// the firmware reports it, the brand, the desktop key, the notebook key. The
// makers are kept as firmwares spell them, misspellings and all.
constexpr const char* kBrandTable = R"json([
["LENOVO","联想","F12","F12"],
["BIOSTAR Group","映泰","F9",""],
["Dell","戴尔","ESC或F12","F12"],
["Acer","宏基","F12","F12"],
["Dell Inc.","戴尔","ESC或F12","F12"],
["ASUSTeK Computer Inc.","华硕","F8","ESC"],
["Intel Corporation","Intel","F10或F12",""],
["Hewlett-Packard","惠普","F9或F12","F9"],
["MSI","微星","F11","F11"],
["ASRock","华擎","F11",""],
["Render","清华同方","F12","F12"],
["Colorful Technology And Development Co.,LTD","七彩虹","ESC或F11",""],
["Onda Technology Corporation","昂达","F11",""],
["Gigabyte Technology Co., Ltd.","技嘉","F12","F12"],
["Sony Corporation","索尼","","ESC或F11"],
["SAMSUNG ELECTRONICS CO., LTD.","三星","","F12"],
["PEGATRON","和硕","F11",""],
["TOSHIBA","东芝","","F12"],
["ECS","精英","ESC或F11",""],
["IBM","IBM","F12","F12"],
["MICRO-STAR INTERNATIONAL CO.,LTD","微星","F11","F11"],
["MAXSUN","铭瑄","ESC或F11",""],
["soyo","梅杰","ESC或F12",""],
["Legend QDI","联想","F12","F12"],
["Notebook","神舟","F12","F12"],
["PEGATRON CORPORATION","和硕","F11","F11"],
["Yeston Digital Technology Co.,LTD","盈通","F8或F11",""],
["ASL","翔升","F10",""],
["Intel","Intel","F12",""],
["Foxconn","富士康","ESC或F12",""],
["Haier","海尔","F12","F12"],
["FUJITSU","富士通","","F12"],
["Sapphire Technology Limited.","蓝宝石","F7",""],
["Apple Inc.","苹果","开机长按option键","开机长按option键"],
["TONGFANG","清华同方","F12","F12"],
["Parallels Software International Inc.","虚拟机","F12","F12"],
["HASEE","神舟","F12","F12"],
["Quanta","广达","F10","F10"],
["Founder","方正","F12","F12"],
["TSINGHUA TONGFANG COMPUTER","清华同方","F12","F12"],
["MICRO-STAR INTERNATIONAL CO., LTD","微星","F11","F11"],
["SUPoX COMPUTER CO.,LTD","磐正","ESC",""],
["Intel Corp.","Intel","F12",""],
["Gigabyte Tecohnology Co., Ltd.","技嘉","F12","F12"],
["UNIKA Technology Corporation","双敏","ESC",""],
["Yeston Digital Technology Co .,LTD","盈通","F8或F11",""],
["NEC","NEC","F12","F12"],
["Microsoft Corporation","微软平板","无","无"],
["GreatWall","长城","F12","F12"],
["GIGABYTE","技嘉","F12","F12"],
["Compal","仁宝","","F12"],
["J&W","杰微","ESC或F8",""],
["eMachines","eMachines","F12","F12"],
["Dell Computer Corp.","戴尔","ESC或F12","F12"],
["Florens Technology Development CO.,LTD","冠盟","F11或F12",""],
["Acer, Inc.","宏基","F12","F12"],
["TSINGHUA TONGFANG CO., LTD","清华同方","F12","F12"],
["Hasee Computer","神舟","F12","F12"],
["TSING HUA TONGFANG CO. ,LTD","清华同方","F12","F12"],
["Gateway","Gateway","F12","F12"],
["Micro-Star International Co., Ltd.","微星","F11","F11"],
["EPoX COMPUTER CO., LTD","磐英","ESC",""],
["Onda Technoloyg Corporation","昂达","F11",""],
["JETWAY","捷波","ESC",""],
["Sapphire Technology Limited","蓝宝石","F7",""],
["SPEEDWAY","斯巴达克","ESC",""],
["BenQ","明基","F8","F9"],
["MICRO-STAR INT&#39;L CO., LTD","微星","F11","F11"],
["SONY","索尼","F8",""],
["SUPOX COMPUTER CO.LTD","磐正","ESC",""],
["Onda Technology Corporation.","昂达","F11",""],
["Asus","华硕","F8","ESC"],
["Founder PC","方正","F12","F12"],
["Topstar","顶星","F11或F12",""],
["Quntumn Designs Limited","","F12","F12"],
["SOYO Group","梅杰","ESC或F12",""],
["ZOTAC","索泰","F9","F9"],
["ELITEGROUP COMPUTER SYSTEM CO.,LTD.","精英","ESC或F11",""],
["EPoX CMOPUTER COL.,LTD","磐英","ESC",""],
["FOUNDERTECH","方正","F12","F12"],
["JIEHE ELECTRONICS CO.,LTD.","翔升","F10",""],
["TSINGHUA TONGFANG CO. LTD.","清华同方","F12","F12"],
["Micro-Star International","微星","F11","F11"],
["Florens Technology CO.,LTD","冠盟","F11或F12",""],
["MICRO-STAR INC.","微星","F11","F11"],
["Florens Technology And Development Co.,LTD","冠盟","F11或F12",""],
["PEGATRON Corp.","和硕","F11",""],
["TECLAST","台电平板","无","无"],
["UNIKA Technology Corporation.","双敏","ESC",""],
["Colorful Technology And Development Co., LTD","七彩虹","ESC或F11",""],
["HaierComputer","海尔","F12","F12"],
["DELL SYSTEM","戴尔","ESC或F12","F12"],
["EPoX COMPUTER CO.,LTD","磐英","ESC",""],
["MICRO-STAR INTL, CO.,LTD.","微星","F11","F11"],
["ASUS CORPORATION","华硕","F8","ESC"],
["sony VPCSD27EC","索尼","","ESC或F11"],
["Gigabyte Technology Co.,Ltd.","技嘉","F12","F12"],
["DellInc.","戴尔","ESC或F12","F12"],
["TSINGHUA TONGFANG","清华同方","F12","F12"],
["Biostar","映泰","F9",""],
["apple","苹果","开机长按option键","开机长按option键"],
["Haier Computer","海尔","F12","F12"],
["Fo%","富士康","ESC或F12",""],
["Hasee Computer Co., Ltd.","神舟","F12","F12"],
["TSINGHUA TONGFANG CO.,LTD","清华同方","F12","F12"],
["ONDA","昂达","F11",""],
["SAMSUNG","三星","","F12"],
["FUJITSU SIEMENS","富士通","","F12"],
["C.olorful Technology And Development Co.,LTD","七彩虹","ESC或F11",""],
["Intel.","Intel","F12",""],
["Apple Computer, Inc.","苹果","开机长按option键","开机长按option键"],
["Dell Inc","戴尔","ESC或F12","F12"],
["SUPoX TECHNOLOGY CO., LTD","磐正","ESC",""],
["Florens Technology And Development Co., LTD","冠盟","F11或F12",""],
["Yeston Digital Technology Co.,LTD.","盈通","F8或F11",""],
["ShenZhen Florens Technology Development Co.,LTD","冠盟","F11或F12",""],
["Beijing Speedway Technology Co.,Ltd","斯巴达克","ESC",""],
["Hasee Computer Co.,Ltd.","神舟","F12","F12"],
["Colorful Technology And Development Co. LTD","七彩虹","ESC或F11",""],
["TSINGHUA TONGFANG CO., LTD.","清华同方","F12","F12"],
["TongfangNotebook","清华同方","F12","F12"],
["SAMSUNG ELECTRONICS CO.,LTD","三星","","F12"],
["ASUSTek Computer Inc","华硕","F8","ESC"],
["ShenZhen JW","杰微","ESC或F8",""],
["??1?Macbook Air","苹果","","开机长按option键"],
["FOUNDER COMPUTER","方正","F12","F12"],
["Onda Tdchnology Corporation.","昂达","F11","F11"],
["Samsung RV520-S02","三星","F12","F12"],
["Gigabyte Technologyco.,LTD","技嘉","F12","F12"],
["Tongfang Notebook","清华同方","F12","F12"],
["ASUS Group","华硕","F8","ESC"],
["Colorful Technology And Developmnet Co.,LTD","七彩虹","ESC或F11",""],
["Hasee Computer co.,ltd","神舟","F12","F12"],
["JW Electronics Co.,Ltd","杰微","ESC或F8",""],
["MICRO-STAR INTERANTONAL CO.,LTD","微星","F11","F11"],
["Dell Computer Corporation","戴尔","ESC或F12","F12"],
["JW Technology","杰微","ESC或F8",""],
["TSING HUA TONGFANG CO.,LTD","清华同方","F12","F12"],
["Colorful Technology And Development Co,LTD","七彩虹","ESC或F11",""],
["JW Technology.,Ltd","杰微","ESC或F8",""],
["SUPoX COMPUTER CO., LTD","磐正","ESC",""],
["Lenovo Inc.","","F12","F12"],
["Hewleet-Packard","惠普","F9或F12","F9"],
["Yeston Digital Technology Co., LTD","盈通","F8或F11",""],
["Colorful Technology And Development Co,.LTD","七彩虹","ESC或F11",""],
["Colorful Technology And Development Corporation.","七彩虹","ESC或F11",""],
["SAMSUNG Inc.","三星","","F12"],
["MICRO-STAR INT&#39;L CO.,LTD","微星","F11","F11"]
])json";

// The built-in table, parsed once for the process.
const std::vector<BrandRow>& BuiltInRows() {
  // A local static is built once even when several threads arrive together, so each object copies
  // ready rows instead of parsing the text again.
  static const std::vector<BrandRow> rows = THotkeyClass::ParseBrandTable(kBrandTable);
  return rows;
}

// The source of the default constructor; it fits the firmware call into the SmbiosSource signature
// so that another source can take its place.
bool ReadFromFirmware(platform::SmbiosData& data, std::string& error) {
  return platform::Firmware().ReadSmbios(data, error);
}

// Every "unknown" (any case) removed, runs of blanks made one, ends trimmed.
std::string WithoutUnknown(std::string text) {
  const std::string needle = "unknown";
  // The search runs on a lower-cased copy made anew on each pass, because erasing shifts the text.
  // It goes on at the same position after an erase, as the following text has moved there.
  for (size_t at = 0; (at = path::LowerAscii(text).find(needle, at)) != std::string::npos;)
    text.erase(at, needle.size());
  std::string out;
  for (char c : text) {
    // A blank is dropped when the last character kept is a blank too, which closes the gap of a
    // removed word: "Samsung Unknown 2666 8GB" ends as "Samsung 2666 8GB".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return Trim(out);
}

// Orders without regard to ASCII case, so "eMachines" comes before "Gateway", which a plain
// comparison would reverse. Names that differ in case alone fall back to the exact comparison, so
// two different names never count as equal.
bool LessBrand(const std::string& a, const std::string& b) {
  const std::string la = path::LowerAscii(a), lb = path::LowerAscii(b);
  return la != lb ? la < lb : a < b;
}

}  // namespace

// Nothing is read here; the firmware is asked in the first Load.
THotkeyClass::THotkeyClass() : source_(ReadFromFirmware) {}

// An empty function is accepted: Load then reports the SMBIOS data as not available, and the table
// still works.
THotkeyClass::THotkeyClass(SmbiosSource source) : source_(std::move(source)) {}

const char* THotkeyClass::BuiltInBrandTable() { return kBrandTable; }

std::vector<BrandRow> THotkeyClass::ParseBrandTable(const std::string& text) {
  std::vector<BrandRow> rows;
  // Without exceptions a malformed text gives a discarded value, which is no array, so the result
  // is an empty list just as for JSON of another kind.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return rows;
  for (const auto& item : json) {
    if (!item.is_array() || item.size() != 4) continue;
    BrandRow row;
    bool strings = true;
    // Stops at the first field that is not a string. The half-filled row is then dropped as a
    // whole.
    for (size_t i = 0; i < 4 && strings; ++i) {
      if (item[i].is_string()) row[i] = item[i].get<std::string>();
      else strings = false;
    }
    if (strings) rows.push_back(std::move(row));
  }
  return rows;
}

std::string THotkeyClass::MemoryModuleText(const SmbiosMemoryDevice& module) {
  // KiB to GB, printed with %g to drop trailing zeros: 8388608 KiB gives "8GB" and 524288 KiB
  // gives "0.5GB". A missing size counts as 0.
  const double gb = static_cast<double>(module.sizeKiB.value_or(0)) / 1024.0 / 1024.0;
  char size[64];
  std::snprintf(size, sizeof size, " %d %gGB", static_cast<int>(module.speedMHz), gb);
  return WithoutUnknown(module.manufacturer + " " + MemoryTypeName(module.memoryType) + size);
}

bool THotkeyClass::Load() {
  std::lock_guard<std::mutex> hold(lock_);
  // LoadLocked runs with lock_ held and the mutex is not recursive, so nothing called from there
  // may come back to Load, as Rows, ComputerType and OwnMaker do.
  if (!loaded_) LoadLocked();
  return tableParsed_ && smbiosRead_;
}

void THotkeyClass::LoadLocked() {
  // Set before the reading, so that a failure is final too: the source is asked at most once per
  // object.
  loaded_ = true;
  // The rows come first so that the early returns below leave the table usable for lookups by
  // name.
  rows_ = BuiltInRows();
  tableParsed_ = !rows_.empty();
  platform::SmbiosData data;
  std::string error;
  if (!source_ || !source_(data, error)) {
    // A source that fails without a reason gets a general text, so lastError_ is not left empty
    // after a failed read.
    lastError_ = error.empty() ? "SMBIOS data not available" : error;
    return;
  }
  if (!smbios_.Parse(data.table)) {
    lastError_ = "SMBIOS data not readable" + (smbios_.Problem().empty() ? "" : ": " + smbios_.Problem());
    return;
  }
  // ComputerType and OwnMaker query smbios_ only when Load returned true, so this flag must not be
  // set before the parse has succeeded.
  smbiosRead_ = true;
  uint64_t totalKiB = 0;
  for (const auto& module : smbios_.MemoryDevices()) {
    // Empty slots (size 0) and modules of unknown size are not counted.
    if (!module.sizeKiB || *module.sizeKiB == 0) continue;
    totalKiB += *module.sizeKiB;
    modules_.push_back(MemoryModuleText(module));
  }
  // Summed in KiB and divided once, so that remainders of single modules are not lost: two modules
  // of 8388608 KiB give 16384 MB.
  memoryMB_ = totalKiB / 1024;
  const auto processors = smbios_.Processors();
  if (!processors.empty()) processor_ = Trim(processors.front().version);
}

const std::vector<BrandRow>& THotkeyClass::Rows() {
  // The result does not matter here, as the rows are there even without SMBIOS data.
  Load();
  return rows_;
}

TComputerType THotkeyClass::ComputerType() {
  if (!Load()) return ctDesktop;
  const auto enclosures = smbios_.Enclosures();
  if (enclosures.empty()) return ctDesktop;
  // The answer is ctDesktop or ctNotebook on every path, so callers can put it in place of ctAuto.
  return ChassisTypeName(enclosures.front().chassisType) == "Notebook" ? ctNotebook : ctDesktop;
}

std::string THotkeyClass::OwnMaker() {
  if (!Load()) return {};
  for (const auto& board : smbios_.Baseboards()) {
    // Trimmed before the test, so a maker of blanks alone counts as missing and the next board is
    // tried.
    const std::string maker = Trim(board.manufacturer);
    if (!maker.empty()) return maker;
  }
  const auto systems = smbios_.Systems();
  return systems.empty() ? std::string() : Trim(systems.front().manufacturer);
}

std::string THotkeyClass::GetHotkey(const std::string& makerText, TComputerType type) {
  // The table is built in: a named maker of a named type is looked up even
  // when this computer's SMBIOS data cannot be read.
  Load();
  std::string maker = Trim(makerText);
  if (maker.empty()) maker = OwnMaker();
  // Must come before the search: some rows have an empty brand, which an empty maker could match.
  if (maker.empty()) return {};
  if (type == ctAuto) type = ComputerType();
  // Guards the choice of column; a value outside the enum would otherwise be taken for a notebook.
  if (type != ctDesktop && type != ctNotebook) return {};
  const size_t column = type == ctDesktop ? 2 : 3;
  // The text may be the firmware's spelling or the brand, so a name from BrandNames works too. The
  // order of the rows decides: "Intel" for a desktop meets the row "Intel Corporation" first,
  // through its brand, and gives F10或F12 before the row "Intel" with F12 is reached.
  for (const auto& row : rows_) {
    if (!path::SameText(maker, Trim(row[0])) && !path::SameText(maker, Trim(row[1]))) continue;
    const std::string key = Trim(row[column]);
    // A matching row without a key for the type does not end the search: for 索尼 and a desktop the
    // row "Sony Corporation" has none, and the later row "SONY" gives F8.
    if (!key.empty()) return key;
  }
  return {};
}

bool THotkeyClass::BrandNames(TComputerType type, std::vector<std::string>& list) {
  // Cleared first, so that a false return leaves an empty list and not the caller's earlier
  // entries.
  list.clear();
  Load();
  if (type == ctAuto) type = ComputerType();
  if (type != ctDesktop && type != ctNotebook) return false;
  const size_t column = type == ctDesktop ? 2 : 3;
  for (const auto& row : rows_) {
    // One row with a key for the type is enough to list the brand; GetHotkey skips the brand's
    // rows without one in the same way.
    if (Trim(row[column]).empty()) continue;
    const std::string brand = Trim(row[1]);
    // Rows such as "Lenovo Inc." name no brand; GetHotkey still finds them by the maker.
    if (brand.empty()) continue;
    // Several makers share a brand ("Dell" and "Dell Inc." are both 戴尔); it is listed once, in the
    // first spelling met.
    if (std::none_of(list.begin(), list.end(), [&](const std::string& b) { return path::SameText(b, brand); }))
      list.push_back(brand);
  }
  std::sort(list.begin(), list.end(), LessBrand);
  return !list.empty();
}

}  // namespace vbx::online

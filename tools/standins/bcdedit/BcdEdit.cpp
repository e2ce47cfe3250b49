// Stand-in for the boot configuration editor. A store is a file that begins
// with the hive signature "regf" and a line break, followed by its objects as
// text: one "name value" line per element, objects separated by blank lines,
// each beginning with "identifier {guid}" and "type <kind>".
// The system store is the file named by VBX_BCD_SYSTEM_STORE, else the one the
// simulated machine's manifest (VBX_SIMULATED_DISKS) names in [Machine]
// SystemStore; a machine without one (Windows XP) has no store to open. The
// running system's loader is the object with the element "current" (never listed).
// Accepts exactly the command forms its driver builds; anything else is an
// error of two lines, as the real tool prints them.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/StandinArgs.h"
#include "platform/win32/Win32Text.h"

namespace {

using vbx::win32::Narrow;
using vbx::win32::Widen;

// The fixed identifier that the alias {bootmgr} stands for, in lookups and in listings.
constexpr const char* kBootMgrId = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// One entry of the store. The id is kept apart from the elements, which stay in file order so that
// Render writes them back as they were read. Element names are compared without regard to case.
struct Object {
  std::string id;
  std::vector<std::pair<std::string, std::string>> elements;  // "type" first

  // A missing element and one with an empty value both give an empty string, and callers treat
  // both as absent.
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : elements)
      if (_stricmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  // Replaces the value in place, so an existing element keeps its position; a new one goes to the
  // end.
  void Set(const std::string& name, const std::string& value) {
    for (auto& [n, v] : elements)
      if (_stricmp(n.c_str(), name.c_str()) == 0) {
        v = value;
        return;
      }
    elements.emplace_back(name, value);
  }
  bool Remove(const std::string& name) {
    for (auto it = elements.begin(); it != elements.end(); ++it)
      if (_stricmp(it->first.c_str(), name.c_str()) == 0) {
        // The erase invalidates the iterator, so the loop must be left at once.
        elements.erase(it);
        return true;
      }
    return false;
  }
};

using vbx::standin::Print;

// Ends the process with exit code 1, so code after a call can rely on the checked condition. Edits
// not yet saved are lost, which leaves the store file as it was.
[[noreturn]] void Fail(const std::string& reason) {
  Print("An error occurred while attempting the specified operation.\r\n" + reason + "\r\n");
  std::exit(1);
}

// Ends the process as well, so Save must come before it.
[[noreturn]] void Succeed() {
  Print("The operation completed successfully.\r\n");
  std::exit(0);
}

bool Same(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// ok tells whether the file could be opened, which sets an empty file apart from a missing one.
// Binary mode keeps the CR LF pairs, which Parse strips itself.
std::string ReadAll(const std::string& file, bool& ok) {
  std::ifstream in(Widen(file).c_str(), std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteAll(const std::string& file, const std::string& bytes) {
  std::ofstream out(Widen(file).c_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::vector<Object> Parse(const std::string& text) {
  std::vector<Object> objects;
  // Skips the signature line. Without a line break, npos + 1 is 0 and the whole text is read; the
  // signature then becomes an element of an object without id, which flush drops.
  std::istringstream in(text.substr(text.find('\n') + 1));
  std::string line;
  Object current;
  // Closes the object being read. One without an identifier is dropped, so several blank lines in
  // a row add nothing.
  auto flush = [&] {
    if (!current.id.empty()) objects.push_back(current);
    current = Object{};
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    // Only the first blank separates, so a value may hold blanks itself: "description My System"
    // gives "description" and "My System".
    const size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (name == "identifier")
      current.id = value;
    else
      current.elements.emplace_back(name, value);
  }
  // The last object may end with the file instead of a blank line.
  flush();
  return objects;
}

// The counterpart of Parse: the identifier comes first and a blank line closes each object.
std::string Render(const std::vector<Object>& objects) {
  std::string text = "regf\r\n";
  for (const auto& o : objects) {
    text += "identifier " + o.id + "\r\n";
    for (const auto& [n, v] : o.elements) text += n + " " + v + "\r\n";
    text += "\r\n";
  }
  return text;
}

std::string NewGuid() {
  // Unique enough for a test store: the clock and the process mixed by an LCG.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unsigned long long x = static_cast<unsigned long long>(now.QuadPart) ^
                         (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the high bits, since the low bits of a generator modulo a power of two repeat after
    // short periods.
    return static_cast<unsigned>(x >> 33);
  };
  char text[64];
  // The masks set the version digit to 4 and the variant bits to binary 10, as in a random GUID.
  // The result has 38 characters, the form IsGuid accepts.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%04x-%04x%08x}", next(), next() & 0xffff,
                (next() & 0x0fff) | 0x4000, (next() & 0x3fff) | 0x8000, next() & 0xffff, next());
  return text;
}

bool IsGuid(const std::string& id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Positions count the opening brace as 0, so the groups of 8, 4, 4 and 4 digits put the dashes
    // at 9, 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Holds the whole store in memory. Commands change objects and then call Save, which rewrites the
// file. Pointers and references from Find and MustFind go stale once objects are added or erased.
class Store {
 public:
  std::string file;
  std::vector<Object> objects;

  Object* Find(const std::string& id) {
    std::string guid = id;
    if (Same(id, "{bootmgr}")) guid = kBootMgrId;
    // Follows the boot manager's "default" element. If there is none, guid is empty and matches
    // nothing, because no object is kept without an id. The inner call passes a plain GUID, so the
    // recursion ends there.
    if (Same(id, "{default}")) {
      Object* mgr = Find(kBootMgrId);
      guid = mgr ? mgr->Get("default") : "";
    }
    // This alias depends on an element, not on an id: the first object with a nonempty "current"
    // is taken.
    if (Same(id, "{current}")) {
      for (auto& o : objects)
        if (!o.Get("current").empty()) return &o;
      return nullptr;
    }
    for (auto& o : objects)
      if (Same(o.id, guid)) return &o;
    return nullptr;
  }
  // Ends the process when nothing matches, so callers use the result unchecked.
  Object& MustFind(const std::string& id) {
    Object* o = Find(id);
    if (!o) Fail("The specified entry identifier is not valid. The system cannot find the file specified.");
    return *o;
  }
  void Save() {
    if (!WriteAll(file, Render(objects))) Fail("The store could not be written.");
  }
  // The identifier as a plain listing shows it: aliases where they apply.
  std::string Shown(const std::string& id, bool verbose) {
    if (verbose) return id;
    if (Same(id, kBootMgrId)) return "{bootmgr}";
    Object* o = Find(id);
    // An id that is not in the store falls through and is shown as it is.
    if (o && !o->Get("current").empty()) return "{current}";
    return id;
  }
};

std::string Title(const std::string& type) {
  if (Same(type, "bootmgr")) return "Windows Boot Manager";
  if (Same(type, "osloader")) return "Windows Boot Loader";
  if (Same(type, "device")) return "Device options";
  return "Application";
}

// Values start at column 24: "description" gets 13 blanks. A name of 24 or more characters still
// gets one, which keeps it apart from its value.
std::string Pad(const std::string& name) {
  std::string s = name;
  s.resize(name.size() < 24 ? 24 : name.size() + 1, ' ');
  return s;
}

// Ends the process after printing. The command chain in wmain counts on this, as it has no return
// after these calls.
void Enumerate(Store& store, bool all, bool verbose) {
  std::string out;
  for (const auto& o : store.objects) {
    const std::string type = o.Get("type");
    // Device options and boot sector entries appear only with "all".
    if (!all && !Same(type, "bootmgr") && !Same(type, "osloader")) continue;
    const std::string title = Title(type);
    out += "\r\n" + title + "\r\n" + std::string(title.size(), '-') + "\r\n";
    out += Pad("identifier") + store.Shown(o.id, verbose) + "\r\n";
    for (const auto& [n, v] : o.elements) {
      if (n == "type" || n == "current") continue;
      const bool reference = n == "default" || n == "displayorder" || n == "resumeobject";
      std::string value = v;
      // These elements hold identifiers, several in the case of displayorder. Each is translated
      // by itself, so the boot manager and the running loader appear under their aliases unless
      // verbose.
      if (reference) {
        std::istringstream ids(v);
        std::string id;
        value.clear();
        while (ids >> id) value += (value.empty() ? "" : " ") + store.Shown(id, verbose);
      }
      out += Pad(n) + value + "\r\n";
    }
  }
  Print(out);
  std::exit(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::standin::BinaryStdout();  // lines end in CR LF as written
  const std::vector<std::string> args = vbx::standin::Arguments(argc, argv);
  const std::string mode = vbx::standin::ModeAsSet();
  // Both modes are handled before the store is looked for, so they work without one. "junk" exits
  // with 0, giving a caller output it can't parse along with a code that signals success.
  if (mode == "fail") Fail("bcdedit: told to fail");
  if (mode == "junk") {
    Print("#@!? garbage from bcdedit\r\n");
    return 0;
  }

  size_t i = 0;
  Store store;
  if (i + 1 < args.size() && Same(args[i], "/store")) {
    store.file = args[i + 1];
    i += 2;
  } else {
    wchar_t buffer[MAX_PATH] = {};
    wchar_t manifest[MAX_PATH] = {};
    // The call returns 0 for an unset variable, which leads on to the manifest. If that names no
    // store either, the path stays empty and opening fails below.
    if (GetEnvironmentVariableW(L"VBX_BCD_SYSTEM_STORE", buffer, MAX_PATH)) {
      store.file = Narrow(buffer);
    } else if (GetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", manifest, MAX_PATH) &&
               GetPrivateProfileStringW(L"Machine", L"SystemStore", L"", buffer, MAX_PATH, manifest)) {
      store.file = Narrow(buffer);
    }
  }
  bool readable = false;
  const std::string bytes = store.file.empty() ? "" : ReadAll(store.file, readable);
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. It
  // also turns away an empty file.
  if (!readable || bytes.rfind("regf", 0) != 0)
    Fail("The boot configuration data store could not be opened.");
  store.objects = Parse(bytes);

  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  const size_t n = rest.size();
  // Includes the bounds check, so asking for an argument past the end is simply false.
  auto is = [&](size_t k, const char* text) { return k < n && Same(rest[k], text); };

  if (n == 0) Enumerate(store, false, false);
  if (is(0, "/v") && n == 1) Enumerate(store, false, true);
  if (is(0, "/enum")) {
    if (n == 1) Enumerate(store, false, false);
    if (n == 2 && is(1, "all")) Enumerate(store, true, false);
    if (n == 2 && is(1, "/v")) Enumerate(store, false, true);
    if (n == 3 && is(1, "all") && is(2, "/v")) Enumerate(store, true, true);
    Fail("The parameter is incorrect.");
  }
  if (is(0, "/export") && n == 2) {
    // Writes the parsed objects anew instead of copying bytes, so dropped blocks and extra blank
    // lines don't reach the export.
    if (!WriteAll(rest[1], Render(store.objects))) Fail("The export file could not be written.");
    Succeed();
  }
  if (is(0, "/create")) {
    size_t k = 1;
    std::string id, description, type;
    bool device = false;
    // The optional parts are taken in this fixed order. Anything left over or out of place leaves
    // k short of n and is refused below.
    if (k < n && rest[k].front() == '{') id = rest[k++];
    if (is(k, "/d") && k + 1 < n) {
      description = rest[k + 1];
      k += 2;
    }
    if (is(k, "/application") && k + 1 < n) {
      type = rest[k + 1];
      k += 2;
    }
    if (is(k, "/device")) {
      device = true;
      ++k;
    }
    // The second test demands exactly one of /application and /device. A device entry must also
    // bring its own GUID, while an application needs a description and may have its id generated.
    if (k != n || (type.empty() == !device) || (device && !IsGuid(id)) ||
        (!type.empty() && !Same(type, "OSLOADER") && !Same(type, "BOOTSECTOR")) ||
        (!id.empty() && !IsGuid(id)) || (!device && description.empty()))
      Fail("The parameter is incorrect.");
    if (id.empty()) id = NewGuid();
    if (store.Find(id)) Fail("The specified entry already exists.");
    Object o;
    o.id = id;
    // The application type as the listing names it ("osloader", "bootsector").
    std::string kind = device ? "device" : type;
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    o.Set("type", kind);
    if (!description.empty()) o.Set("description", description);
    store.objects.push_back(o);
    store.Save();
    Print("The entry " + id + " was successfully created.\r\n");
    return 0;
  }
  if (is(0, "/copy") && n == 4 && is(2, "/d")) {
    Object copy = store.MustFind(rest[1]);
    copy.id = NewGuid();
    // The copy must not count as the running system's loader, or {current} could match two
    // objects.
    copy.Remove("current");
    copy.Set("description", rest[3]);
    store.objects.push_back(copy);
    store.Save();
    Print("The entry was successfully copied to " + copy.id + ".\r\n");
    return 0;
  }
  if (is(0, "/default") && n == 2) {
    Object& target = store.MustFind(rest[1]);
    // The resolved GUID is stored, not the alias: "/default {current}" records the id of the
    // loader.
    const std::string id = target.id;
    store.MustFind("{bootmgr}").Set("default", id);
    store.Save();
    Succeed();
  }
  if (is(0, "/delete") && n == 2) {
    Object& target = store.MustFind(rest[1]);
    // Copied because target refers into objects and no longer names this entry after the erase,
    // while the id is still needed to clean up the boot manager.
    const std::string id = target.id;
    if (Same(id, kBootMgrId)) Fail("The boot manager cannot be deleted.");
    for (auto it = store.objects.begin(); it != store.objects.end(); ++it)
      if (Same(it->id, id)) {
        store.objects.erase(it);
        break;
      }
    // Takes the deleted id out of the boot manager so that no reference dangles. An order of "A B
    // C" without B becomes "A C"; an order left empty is removed altogether. A store without a
    // boot manager needs no cleaning.
    if (Object* mgr = store.Find("{bootmgr}")) {
      std::istringstream ids(mgr->Get("displayorder"));
      std::string entry, kept;
      while (ids >> entry)
        if (!Same(entry, id)) kept += (kept.empty() ? "" : " ") + entry;
      if (kept.empty()) mgr->Remove("displayorder"); else mgr->Set("displayorder", kept);
      if (Same(mgr->Get("default"), id)) mgr->Remove("default");
    }
    store.Save();
    Succeed();
  }
  if (is(0, "/deletevalue") && n == 3) {
    if (!store.MustFind(rest[1]).Remove(rest[2])) Fail("Element not found.");
    store.Save();
    Succeed();
  }
  if (is(0, "/set") && n == 4) {
    // A line named "identifier" would be read back by Parse as the object's id, and the type
    // decides how an entry is listed.
    if (rest[2] == "type" || rest[2] == "identifier") Fail("The parameter is incorrect.");
    store.MustFind(rest[1]).Set(rest[2], rest[3]);
    store.Save();
    Succeed();
  }
  if (is(0, "/displayorder") && n == 3 && is(2, "/addlast")) {
    const std::string id = store.MustFind(rest[1]).id;
    Object& mgr = store.MustFind("{bootmgr}");
    std::string order = mgr.Get("displayorder");
    // An entry already in the order keeps its place; it is not moved to the end.
    if (order.find(id) == std::string::npos) order += (order.empty() ? "" : " ") + id;
    mgr.Set("displayorder", order);
    store.Save();
    Succeed();
  }
  if (is(0, "/timeout") && n == 2) {
    char* end = nullptr;
    const long seconds = std::strtol(rest[1].c_str(), &end, 10);
    // Any character after the digits is refused, so "30" passes while "30s" and "-1" fail.
    if (*end || seconds < 0) Fail("The parameter is incorrect.");
    store.MustFind("{bootmgr}").Set("timeout", rest[1]);
    store.Save();
    Succeed();
  }
  // Each accepted form above has returned or ended the process, so only an unknown command or a
  // wrong argument count gets here.
  Fail("The parameter is incorrect.");
}

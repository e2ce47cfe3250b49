// The 7-Zip archive library, loaded from its DLL and bound through CreateObject.
// The COM interfaces of the library are declared here in the layout the
// library exports them; no virtual destructors in them.
#include <windows.h>
#include <oleauto.h>
#include <propidl.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/Path.h"
#include "platform/win32/Win32Util.h"
#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

// ---------------------------------------------------------------- the library's interfaces

// Outside any anonymous namespace: the library implements these, not this
// file, and the compiler must not conclude that no object of them can exist.
namespace vbx::win32::sevenzip {

// Identifiers follow {23170F69-40C1-278A-0000-00gg00ii0000}.
constexpr GUID SevenZipIid(unsigned char group, unsigned char id) {
  // Only the group and id bytes vary. SevenZipIid(0x06, 0x60) gives
  // {23170F69-40C1-278A-0000-000600600000}, the identifier asked for when the archive handler is
  // created.
  return GUID{0x23170F69, 0x40C1, 0x278A, {0x00, 0x00, 0x00, group, 0x00, id, 0x00, 0x00}};
}
constexpr GUID kIidSequentialInStream = SevenZipIid(0x03, 0x01);
constexpr GUID kIidSequentialOutStream = SevenZipIid(0x03, 0x02);
constexpr GUID kIidInStream = SevenZipIid(0x03, 0x03);
constexpr GUID kIidProgress = SevenZipIid(0x00, 0x05);
constexpr GUID kIidCryptoGetTextPassword = SevenZipIid(0x05, 0x10);
constexpr GUID kIidArchiveOpenCallback = SevenZipIid(0x06, 0x10);
constexpr GUID kIidArchiveExtractCallback = SevenZipIid(0x06, 0x20);
constexpr GUID kIidInArchive = SevenZipIid(0x06, 0x60);
// The 7z format handler.
constexpr GUID kClsidFormat7z = {0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

// These calls cross the DLL border through the vtable. Base class, method order and signatures are
// therefore a binary contract, and changing one would make a call land in the wrong function.
struct ISequentialInStream7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(void* data, UINT32 size, UINT32* processed) = 0;
};

struct IInStream7 : public ISequentialInStream7 {
  virtual HRESULT STDMETHODCALLTYPE Seek(INT64 offset, UINT32 origin, UINT64* newPosition) = 0;
};

struct ISequentialOutStream7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Write(const void* data, UINT32 size, UINT32* processed) = 0;
};

struct IProgress7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetTotal(UINT64 total) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCompleted(const UINT64* completed) = 0;
};

struct IArchiveOpenCallback7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetTotal(const UINT64* files, const UINT64* bytes) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCompleted(const UINT64* files, const UINT64* bytes) = 0;
};

// Deriving from IProgress7 puts SetTotal and SetCompleted in slots 3 and 4, after the three of
// IUnknown, so GetStream is slot 5. The base must stay even though the progress calls do nothing
// here.
struct IArchiveExtractCallback7 : public IProgress7 {
  virtual HRESULT STDMETHODCALLTYPE GetStream(UINT32 index, ISequentialOutStream7** stream,
                                              INT32 askExtractMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE PrepareOperation(INT32 askExtractMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOperationResult(INT32 result) = 0;
};

struct ICryptoGetTextPassword7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) = 0;
};

// Counted from 0, Open is slot 3 and Extract slot 7. The methods after Extract are not called here
// but complete the library's layout.
struct IInArchive7 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Open(IInStream7* stream, const UINT64* maxCheckStartPosition,
                                         IArchiveOpenCallback7* callback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfItems(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperty(UINT32 index, PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Extract(const UINT32* indices, UINT32 count, INT32 testMode,
                                            IArchiveExtractCallback7* callback) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArchiveProperty(PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfProperties(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyInfo(UINT32 index, BSTR* name, PROPID* id,
                                                    VARTYPE* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNumberOfArchiveProperties(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArchivePropertyInfo(UINT32 index, BSTR* name, PROPID* id,
                                                           VARTYPE* type) = 0;
};

using CreateObjectFn = HRESULT(WINAPI*)(const GUID* clsid, const GUID* iid, void** object);

}  // namespace vbx::win32::sevenzip

namespace vbx::win32 {
namespace {

using namespace sevenzip;

// Item properties.
constexpr PROPID kpidPath = 3;
constexpr PROPID kpidIsDir = 6;
constexpr PROPID kpidSize = 7;
constexpr PROPID kpidMTime = 12;
constexpr PROPID kpidEncrypted = 15;

// Ask modes and operation results of an extraction.
constexpr INT32 kAskExtract = 0;
// Texts for the failure results of an item. Callers pass only values other than 0, since 0 means
// success, and a number without a case still gets a text.
const char* OperationResultText(INT32 result) {
  switch (result) {
    case 1: return "Unsupported compression method";
    case 2: return "Data error";
    case 3: return "CRC failed";
    case 4: return "Unavailable data";
    case 5: return "Unexpected end of data";
    case 6: return "There are some data after the end of the payload data";
    case 7: return "Is not archive";
    case 8: return "Headers error";
    case 9: return "Wrong password";
  }
  return "Unknown error";
}

// Eight digits with leading zeros, so E_ABORT reads "0x80004004". That is 10 characters and the
// terminator, which fits the buffer of 16.
std::string HexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

bool SameIid(REFIID a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// Reference counting shared by the objects handed to the library.
class RefCounted {
 protected:
  // Interlocked, so that the count stays right when references are taken and dropped on different
  // threads. Deleting is left to each class's Release, because this base has no virtual
  // destructor.
  ULONG AddRefImpl() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  LONG DecRef() { return InterlockedDecrement(&refs_); }

 private:
  // Starts at 1: whoever creates the object holds the first reference and must call Release once.
  LONG refs_ = 1;
};

// ---------------------------------------------------------------- streams

class InFileStream final : public IInStream7, private RefCounted {
 public:
  explicit InFileStream(HANDLE file) : file_(file) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Asking for any interface in the inheritance chain gives the same pointer. A successful
    // answer counts as a new reference, which the asker has to release.
    if (SameIid(iid, IID_IUnknown) || SameIid(iid, kIidSequentialInStream) || SameIid(iid, kIidInStream)) {
      *out = static_cast<IInStream7*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local, because no member may be touched once the object has deleted itself.
    LONG left = DecRef();
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE Read(void* data, UINT32 size, UINT32* processed) override {
    if (processed) *processed = 0;
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes. The library then sees S_OK with
    // nothing processed, which is how a stream reports its end.
    if (!ReadFile(file_, data, size, &got, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    if (processed) *processed = got;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(INT64 offset, UINT32 origin, UINT64* newPosition) override {
    // The stream origins 0, 1 and 2 (start, current, end) have the same numbers as FILE_BEGIN,
    // FILE_CURRENT and FILE_END, so they are passed through unchanged. Larger values are refused.
    if (origin > FILE_END) return STG_E_INVALIDFUNCTION;
    LARGE_INTEGER to, now;
    to.QuadPart = offset;
    if (!SetFilePointerEx(file_, to, &now, origin)) return HRESULT_FROM_WIN32(GetLastError());
    if (newPosition) *newPosition = static_cast<UINT64>(now.QuadPart);
    return S_OK;
  }

 private:
  // Private, so the object can only live on the heap and end through Release. It owns the file
  // handle.
  ~InFileStream() { CloseHandle(file_); }
  HANDLE file_;
};

// Writes one extracted file. The extract callback can close the file while the library still holds
// a reference to the stream: the handle then becomes INVALID_HANDLE_VALUE, and later writes fail
// instead of reaching a closed handle.
class OutFileStream final : public ISequentialOutStream7, private RefCounted {
 public:
  explicit OutFileStream(HANDLE file) : file_(file) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (SameIid(iid, IID_IUnknown) || SameIid(iid, kIidSequentialOutStream)) {
      *out = static_cast<ISequentialOutStream7*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = DecRef();
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE Write(const void* data, UINT32 size, UINT32* processed) override {
    if (processed) *processed = 0;
    if (file_ == INVALID_HANDLE_VALUE) return E_FAIL;
    DWORD written = 0;
    if (!WriteFile(file_, data, size, &written, nullptr)) {
      // Remembered so that SetOperationResult can name the system's reason, which the library's
      // own result number does not carry.
      writeError_ = GetLastError();
      return HRESULT_FROM_WIN32(writeError_);
    }
    if (processed) *processed = written;
    return S_OK;
  }

  // Closes the file, giving it the time first when there is one.
  void Close(const FILETIME* lastWrite) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    // Set after the last write and just before closing, as a later write would change the time
    // again.
    if (lastWrite) SetFileTime(file_, nullptr, nullptr, lastWrite);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  DWORD WriteError() const { return writeError_; }

 private:
  // Covers a stream released without an explicit Close. After a Close this does nothing.
  ~OutFileStream() { Close(nullptr); }
  HANDLE file_;
  DWORD writeError_ = 0;
};

// ---------------------------------------------------------------- callbacks

class PasswordSource {
 public:
  // Keeps only a reference, so the string must outlive the callback. Here it is the password held
  // by the archive object.
  explicit PasswordSource(const std::wstring& password) : password_(password) {}

 protected:
  // Hands over a fresh BSTR, which the caller owns and frees. Null after the allocation can only
  // mean that memory ran out, as the source pointer is never null.
  HRESULT Give(BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocString(password_.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const std::wstring& password_;
};

// Answers the library while it opens an archive. It supplies the password, which is needed this
// early when the archive's headers are encrypted too, and ignores the progress calls.
class OpenCallback final : public IArchiveOpenCallback7,
                           public ICryptoGetTextPassword7,
                           private RefCounted,
                           private PasswordSource {
 public:
  explicit OpenCallback(const std::wstring& password) : PasswordSource(password) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (SameIid(iid, IID_IUnknown) || SameIid(iid, kIidArchiveOpenCallback))
      *out = static_cast<IArchiveOpenCallback7*>(this);
    else if (SameIid(iid, kIidCryptoGetTextPassword))
      *out = static_cast<ICryptoGetTextPassword7*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = DecRef();
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE SetTotal(const UINT64*, const UINT64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UINT64*, const UINT64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override { return Give(password); }

 private:
  ~OpenCallback() = default;
};

// Where one wanted entry goes and what is needed to finish or report it. Extract fills these in
// before the library runs, and the callback only reads them.
struct Target {
  std::wstring path;
  bool folder = false;
  std::optional<FILETIME> lastWrite;
  bool encrypted = false;
  std::string entryPath;  // for messages
};

// Makes every missing folder of a full path (the path itself included).
bool MakeFolders(const std::wstring& folder) {
  if (folder.empty()) return false;
  // Skip the root: "C:\" or "\\server\share\".
  size_t start = 0;
  // For "C:\a\b" the scan starts at 3, behind the root, and creates "C:\a" and then "C:\a\b".
  if (folder.size() >= 2 && folder[1] == L':') {
    start = 3;
  } else if (folder.compare(0, 2, L"\\\\") == 0) {
    // For "\\srv\share\x" the backslashes after the server and the share are at 5 and 11, so the
    // scan starts at 12. Without a folder after the share it starts at the end of the path.
    size_t server = folder.find(L'\\', 2);
    size_t share = server == std::wstring::npos ? server : folder.find(L'\\', server + 1);
    start = share == std::wstring::npos ? folder.size() : share + 1;
  }
  for (size_t i = start; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == L'\\') {
      // A doubled or trailing backslash ends no new name, so it is skipped.
      if (i == 0 || folder[i - 1] == L'\\') continue;
      // The result is ignored, because the call also fails for a folder that exists. The
      // attributes read at the end decide, and a file of that name makes the answer false.
      CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
    }
  }
  DWORD a = GetFileAttributesW(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\out\a.txt" gives "C:\out". A name without a backslash gives an empty string, which
// MakeFolders refuses.
std::wstring ParentOf(const std::wstring& p) {
  size_t slash = p.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash);
}

// Receives the extracted items. For each one the library calls GetStream, writes the data, then
// calls SetOperationResult; current_ and out_ carry the item between these calls. An item that
// fails is recorded and E_ABORT stops the run. Finish must be called after the library returns and
// before the results are read.
class ExtractCallback final : public IArchiveExtractCallback7,
                              public ICryptoGetTextPassword7,
                              private RefCounted,
                              private PasswordSource {
 public:
  ExtractCallback(const std::wstring& password, const std::map<UINT32, Target>& targets)
      : PasswordSource(password), targets_(targets) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The two interfaces have separate vtables, so each needs its own cast. IUnknown always leads
    // to the same one, since COM compares objects by that pointer.
    if (SameIid(iid, IID_IUnknown) || SameIid(iid, kIidProgress) || SameIid(iid, kIidArchiveExtractCallback))
      *out = static_cast<IArchiveExtractCallback7*>(this);
    else if (SameIid(iid, kIidCryptoGetTextPassword))
      *out = static_cast<ICryptoGetTextPassword7*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = DecRef();
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE SetTotal(UINT64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetCompleted(const UINT64*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CryptoGetTextPassword(BSTR* password) override { return Give(password); }

  HRESULT STDMETHODCALLTYPE GetStream(UINT32 index, ISequentialOutStream7** stream,
                                      INT32 askExtractMode) override {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    // Starts each item with clean state, so the result of a passed-over item cannot be booked on
    // the one before.
    DropCurrent();
    // The library also asks for items it only passes over: they get no stream.
    auto it = targets_.find(index);
    if (it == targets_.end()) return S_OK;
    // Set before anything can fail, because Fail takes the index and path from it.
    current_ = &*it;
    // A wanted item it will only test (it does so when the data cannot be
    // decrypted) gets no stream either, but its result counts.
    if (askExtractMode != kAskExtract) return S_OK;
    const Target& target = it->second;
    if (target.folder) {
      if (!MakeFolders(target.path)) return Fail("Cannot create folder", GetLastError());
      return S_OK;
    }
    if (!MakeFolders(ParentOf(target.path))) return Fail("Cannot create folder", GetLastError());
    // An existing file is replaced whatever its attributes.
    if (GetFileAttributesW(target.path.c_str()) != INVALID_FILE_ATTRIBUTES)
      SetFileAttributesW(target.path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Opened without sharing, so the file has to be closed before it can be deleted after an
    // error.
    HANDLE file = CreateFileW(target.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail("Cannot create file", GetLastError());
    out_ = new OutFileStream(file);
    out_->AddRef();  // one reference for the library, one kept here
    *stream = out_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE PrepareOperation(INT32) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE SetOperationResult(INT32 result) override {
    // Nothing is current for an item that was not asked for, so its result is ignored.
    if (!current_) return S_OK;
    // These names refer to the entry in the map, not to current_, and stay valid when current_ is
    // cleared below.
    const auto& [index, target] = *current_;
    std::string error;
    // Reported as fine but without a stream: the library only tested the item, so no file was
    // written.
    if (result == 0 && !out_ && !target.folder) {
      error = "Not extracted: " + target.entryPath;
    } else if (result != 0) {
      error = std::string(OperationResultText(result)) + ": " + target.entryPath;
      // With a wrong password the data decrypts to garbage, which shows up as a data error (2) or
      // a CRC failure (3). The hint is added for encrypted items only.
      if (target.encrypted && (result == 2 || result == 3)) error += " (wrong password?)";
    } else if (out_ && out_->WriteError() != 0) {
      error = "Cannot write " + target.entryPath + ": " + SystemMessage(out_->WriteError());
    }
    if (out_) {
      // Closed explicitly, since the library may still hold its reference and releasing ours need
      // not end the stream. The archive's time is given only to a file that came out whole.
      out_->Close(error.empty() && target.lastWrite ? &*target.lastWrite : nullptr);
      out_->Release();
      out_ = nullptr;
      // Half a file is worse than none.
      if (!error.empty()) DeleteFileW(target.path.c_str());
    }
    results_.push_back({index, error.empty(), error});
    current_ = nullptr;
    if (!error.empty()) {
      if (firstError_.empty()) firstError_ = error;
      // Tells the library to stop, so the items after a failed one are not extracted.
      return E_ABORT;
    }
    return S_OK;
  }

  // After the library returned: an item it left open did not come out whole.
  void Finish(HRESULT hr) {
    // Still set when the library gave up between GetStream and SetOperationResult. The partial
    // file is closed, then deleted, and the item is recorded as failed.
    if (current_) {
      std::string error = "Extraction stopped (" + HexCode(hr) + "): " + current_->second.entryPath;
      if (out_) {
        out_->Close(nullptr);
        out_->Release();
        out_ = nullptr;
        DeleteFileW(current_->second.path.c_str());
      }
      results_.push_back({current_->first, false, error});
      if (firstError_.empty()) firstError_ = error;
      current_ = nullptr;
    }
  }

  const std::vector<platform::ExtractResult>& Results() const { return results_; }
  const std::string& FirstError() const { return firstError_; }

 private:
  ~ExtractCallback() { DropCurrent(); }

  void DropCurrent() {
    if (out_) {
      out_->Close(nullptr);
      out_->Release();
      out_ = nullptr;
    }
    current_ = nullptr;
  }

  // For failures inside GetStream, before a stream exists. Clearing current_ keeps Finish from
  // recording the same item a second time.
  HRESULT Fail(const char* what, DWORD code) {
    const auto& [index, target] = *current_;
    std::string error = std::string(what) + " " + Narrow(target.path) + ": " + SystemMessage(code);
    results_.push_back({index, false, error});
    if (firstError_.empty()) firstError_ = error;
    current_ = nullptr;
    return E_ABORT;
  }

  // Not a copy: the map must stay alive and unchanged while the library runs, because current_
  // points at one of its entries.
  const std::map<UINT32, Target>& targets_;
  const std::pair<const UINT32, Target>* current_ = nullptr;
  // Holds a reference of its own beside the library's, so the write error can still be read after
  // the library has released the stream.
  OutFileStream* out_ = nullptr;
  std::vector<platform::ExtractResult> results_;
  std::string firstError_;
};

// ---------------------------------------------------------------- the archive

class PropValue {
 public:
  // Starts as VT_EMPTY. If GetProperty fails or has no value, the type tests in List do not match
  // and the entry keeps its default.
  PropValue() { PropVariantInit(&value_); }
  ~PropValue() { PropVariantClear(&value_); }
  PROPVARIANT* operator&() { return &value_; }
  const PROPVARIANT& operator*() const { return value_; }

 private:
  PROPVARIANT value_;
};

class SevenZipArchive final : public platform::IArchive {
 public:
  // Takes over the module and the one reference to the handler; the destructor gives both back.
  SevenZipArchive(HMODULE module, IInArchive7* archive, std::wstring password)
      : module_(module), archive_(archive), password_(std::move(password)) {}
  ~SevenZipArchive() override {
    archive_->Close();
    archive_->Release();
    SecureZeroMemory(password_.data(), password_.size() * sizeof(wchar_t));
    // Must come last: the code behind Close and Release of the handler lives in this DLL.
    FreeLibrary(module_);
  }

  // Reads the properties of all items once after opening. entries_ and encrypted_ grow together,
  // so the library's item index is valid for both.
  bool List(std::string& error) {
    UINT32 count = 0;
    if (HRESULT hr = archive_->GetNumberOfItems(&count); hr != S_OK) {
      error = "Cannot list the archive (" + HexCode(hr) + ")";
      return false;
    }
    entries_.reserve(count);
    encrypted_.reserve(count);
    for (UINT32 i = 0; i < count; ++i) {
      platform::ArchiveEntry entry;
      {
        PropValue v;
        archive_->GetProperty(i, kpidPath, &v);
        if ((*v).vt == VT_BSTR && (*v).bstrVal) entry.path = Narrow((*v).bstrVal);
      }
      std::replace(entry.path.begin(), entry.path.end(), '/', '\\');
      {
        PropValue v;
        archive_->GetProperty(i, kpidIsDir, &v);
        entry.folder = (*v).vt == VT_BOOL && (*v).boolVal != VARIANT_FALSE;
      }
      {
        PropValue v;
        archive_->GetProperty(i, kpidSize, &v);
        if ((*v).vt == VT_UI8) entry.size = (*v).uhVal.QuadPart;
        else if ((*v).vt == VT_UI4) entry.size = (*v).ulVal;
      }
      {
        PropValue v;
        archive_->GetProperty(i, kpidMTime, &v);
        // The two halves form one 64-bit number: high 1 and low 2 give 0x100000002. Extract splits
        // it the same way.
        if ((*v).vt == VT_FILETIME)
          entry.lastWriteUtc = static_cast<int64_t>(
              (static_cast<uint64_t>((*v).filetime.dwHighDateTime) << 32) | (*v).filetime.dwLowDateTime);
      }
      {
        PropValue v;
        archive_->GetProperty(i, kpidEncrypted, &v);
        encrypted_.push_back((*v).vt == VT_BOOL && (*v).boolVal != VARIANT_FALSE);
      }
      entries_.push_back(std::move(entry));
    }
    return true;
  }

  const std::vector<platform::ArchiveEntry>& Entries() const override { return entries_; }
  // Lives as long as the handler that may ask for it.
  const std::wstring& Password() const { return password_; }

  // Checks all items before anything is written, runs the library once over them, then makes sure
  // each came out. False comes with a text in error; results may still hold the items that were
  // finished before the failure.
  bool Extract(const std::vector<platform::ExtractItem>& items,
               std::vector<platform::ExtractResult>& results, std::string& error) override {
    results.clear();
    error.clear();
    std::map<UINT32, Target> targets;
    for (const auto& item : items) {
      if (item.index >= entries_.size() || item.target.empty()) {
        error = "No such entry in the archive";
        return false;
      }
      const auto& entry = entries_[item.index];
      Target t;
      t.path = Widen(item.target);
      t.folder = entry.folder;
      t.encrypted = encrypted_[item.index];
      t.entryPath = entry.path;
      if (entry.lastWriteUtc) {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(*entry.lastWriteUtc & 0xFFFFFFFF);
        ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(*entry.lastWriteUtc) >> 32);
        t.lastWrite = ft;
      }
      // Keyed by index, so an entry asked for twice is extracted once, to the last target given.
      // Items 7, 2, 7 become the indices 2 and 7, already in ascending order.
      targets[item.index] = std::move(t);
    }
    if (targets.empty()) return true;
    std::vector<UINT32> indices;  // the library wants them in ascending order
    for (const auto& [index, target] : targets) indices.push_back(index);

    auto* callback = new ExtractCallback(password_, targets);
    // The 0 is the test mode switched off, so data is really written.
    const HRESULT hr = archive_->Extract(indices.data(), static_cast<UINT32>(indices.size()), 0, callback);
    callback->Finish(hr);
    // Copied out before Release, which may delete the callback.
    results = callback->Results();
    error = callback->FirstError();
    callback->Release();

    // An item's own message is more precise than the code, which is often just the E_ABORT the
    // callback returned. The code is used only when no item reported anything.
    if (error.empty() && hr != S_OK) error = "Cannot extract the archive (" + HexCode(hr) + ")";
    if (error.empty()) {
      // Every item must have come out.
      for (UINT32 index : indices) {
        // Catches items the library passed over in silence: a return of S_OK alone does not prove
        // that each index was handled.
        bool done = std::any_of(results.begin(), results.end(),
                                [&](const platform::ExtractResult& r) { return r.index == index && r.ok; });
        if (!done) {
          error = "Not extracted: " + entries_[index].path;
          break;
        }
      }
    }
    return error.empty();
  }

 private:
  HMODULE module_;
  IInArchive7* archive_;
  std::wstring password_;
  std::vector<platform::ArchiveEntry> entries_;
  std::vector<bool> encrypted_;
};

class Win32Archives : public platform::IArchives {
 public:
  // Loads the library, creates its 7z handler, opens the file through it and reads the item list.
  // Null comes with a text in error. Each archive holds its own load of the library, which the
  // system counts, so several can be open at once.
  std::unique_ptr<platform::IArchive> Open(const std::string& library, const std::string& archive,
                                           const std::string& password, std::string& error) override {
    error.clear();
    QuietErrors quiet;
    HMODULE module = LoadLibraryW(Widen(library).c_str());
    if (!module) {
      error = "Cannot load " + library + ": " + SystemMessage(GetLastError());
      return nullptr;
    }
    auto create = reinterpret_cast<CreateObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateObject")));
    IInArchive7* handler = nullptr;
    // A DLL without the CreateObject export and one that cannot make a 7z handler get the same
    // message. No archive object exists yet, so the module is freed by hand.
    if (!create || create(&kClsidFormat7z, &kIidInArchive, reinterpret_cast<void**>(&handler)) != S_OK ||
        !handler) {
      error = library + " is not a 7-Zip library for 7z archives";
      FreeLibrary(module);
      return nullptr;
    }
    // From here the archive object owns the handler and the library.
    auto opened = std::make_unique<SevenZipArchive>(module, handler, Widen(password));

    HANDLE file = CreateFileW(Widen(archive).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = "Cannot open " + archive + ": " + SystemMessage(GetLastError());
      return nullptr;
    }
    auto* stream = new InFileStream(file);
    // The callback refers to the password inside the archive object, which is why that object is
    // created before the file is opened.
    auto* callback = new OpenCallback(opened->Password());
    const UINT64 signatureAt = 0;  // the archive starts at the first byte
    const HRESULT hr = handler->Open(stream, &signatureAt, callback);
    // Drops only the references held here. The handler has taken its own if it needs the stream
    // for extracting later, and the file closes with the last one.
    stream->Release();
    callback->Release();
    if (hr != S_OK) {
      // S_FALSE means the handler did not recognise the data as an archive it can open, which is
      // no system error, so its code would tell the user nothing.
      error = hr == S_FALSE ? "Cannot open the archive: it is damaged or the password is wrong"
                            : "Cannot open the archive (" + HexCode(hr) + ")";
      return nullptr;
    }
    if (!opened->List(error)) return nullptr;
    return opened;
  }

  // Reads the archive library out of a program's resources: the running program for an empty name,
  // else the given file. Empty bytes mean that the file or the resource was not found.
  std::string BundledLibrary(const std::string& programFile) override {
    HMODULE module = nullptr;
    bool loaded = false;
    if (programFile.empty()) {
      // Adds no reference to the module, so loaded stays false and the module is not freed below.
      module = GetModuleHandleW(nullptr);
    } else {
      QuietErrors quiet;
      // Mapped as data only: its resources can be read, but none of its code runs.
      module = LoadLibraryExW(Widen(programFile).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
      loaded = module != nullptr;
    }
    if (!module) return {};
    std::string bytes;
    if (HRSRC resource = FindResourceW(module, L"7ZA", MAKEINTRESOURCEW(10) /* RT_RCDATA */)) {
      const DWORD size = SizeofResource(module, resource);
      HGLOBAL data = LoadResource(module, resource);
      const void* p = data ? LockResource(data) : nullptr;
      // Copied, because the resource memory goes away when the module is freed.
      if (p && size > 0) bytes.assign(static_cast<const char*>(p), size);
    }
    if (loaded) FreeLibrary(module);
    return bytes;
  }
};

}  // namespace

// Created at the first call and shared by all callers. It keeps no state of its own; everything
// belongs to the archives it returns.
platform::IArchives& ArchivesPart() {
  static Win32Archives instance;
  return instance;
}

}  // namespace vbx::win32

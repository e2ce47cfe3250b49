/*
 * Loads PNG resources into GDI+ bitmaps when they are first needed and draws them whole, in part
 * or as one of several stacked states. The pictures sit in one shared set that P creates on first
 * use and TBaseSkin::Release drops. A TGdiplusSession has to be running before the first picture
 * is drawn, and its destructor frees the set before it shuts GDI+ down. Drawing and measuring both
 * go through Load, so a picture that cannot be loaded has size 0 and draws nothing.
 */
#include "ui/Skin.h"

#include <objidl.h>
#include <gdiplus.h>

#include <memory>
#include <utility>

namespace vbx::ui {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

TGdiplusSession::TGdiplusSession() {
  GdiplusStartupInput input;
  // A token of 0 stands for a failed start; Ok reports it and the destructor then skips the
  // shutdown.
  if (GdiplusStartup(&token_, &input, nullptr) != Gdiplus::Ok) token_ = 0;
}

TGdiplusSession::~TGdiplusSession() {
  // Bitmaps must be disposed of while GDI+ still runs, so this comes before the shutdown.
  TBaseSkin::Release();
  if (token_) GdiplusShutdown(token_);
}

TSkinImage::~TSkinImage() {
  if (image_) GdipDisposeImage(static_cast<GpImage*>(image_));
}

bool TSkinImage::Load() {
  if (tried_) return image_ != nullptr;
  // Set before the work starts, so a failure is remembered as well and not tried again at each
  // paint. A load attempted before GDI+ has started therefore stays failed until Release drops the
  // set.
  tried_ = true;
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC res = FindResourceW(module, resource_, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!res) return false;
  const DWORD size = SizeofResource(module, res);
  HGLOBAL loaded = LoadResource(module, res);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || !size) return false;
  // GDI+ reads the stream lazily: the copy lives in a movable block the stream owns.
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!copy) return false;
  void* target = GlobalLock(copy);
  memcpy(target, data, size);
  GlobalUnlock(copy);
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(copy, TRUE, &stream) != S_OK) {
    GlobalFree(copy);
    return false;
  }
  GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromStream(stream, &bitmap) == Gdiplus::Ok) image_ = bitmap;
  // Only our reference goes; GDI+ holds its own for as long as the bitmap needs the data.
  stream->Release();
  return image_ != nullptr;
}

int TSkinImage::Width() {
  UINT w = 0;
  if (Load()) GdipGetImageWidth(static_cast<GpImage*>(image_), &w);
  return static_cast<int>(w);
}

int TSkinImage::Height() {
  UINT h = 0;
  if (Load()) GdipGetImageHeight(static_cast<GpImage*>(image_), &h);
  return static_cast<int>(h);
}

void TSkinImage::Draw(HDC dc, int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
  if (!Load() || w <= 0 || h <= 0) return;
  if (sw == 0) {
    sw = Width();
    sh = Height();
  }
  GpGraphics* g = nullptr;
  if (GdipCreateFromHDC(dc, &g) != Gdiplus::Ok) return;
  // Nearest neighbour keeps hard pixel edges when a picture is stretched. The half pixel offset
  // makes samples fall on pixel centres, without which the scaled picture would be shifted.
  GdipSetInterpolationMode(g, InterpolationModeNearestNeighbor);
  GdipSetPixelOffsetMode(g, PixelOffsetModeHalf);
  GdipDrawImageRectRectI(g, static_cast<GpImage*>(image_), x, y, w, h, sx, sy, sw, sh, UnitPixel, nullptr,
                         nullptr, nullptr);
  GdipDeleteGraphics(g);
}

void TSkinImage::DrawState(HDC dc, const RECT& r, int index, int count, int edge) {
  if (!Load() || count <= 0) return;
  // With a picture 90 high and 3 states, each state is 30 high and state 1 starts at 30.
  const int iw = Width(), ih = Height() / count, sy = ih * index;
  const int w = r.right - r.left, h = r.bottom - r.top;
  // No room is left for a middle part, so the whole state is squeezed into the target.
  if (w <= 2 * edge) {
    Draw(dc, r.left, r.top, w, h, 0, sy, iw, ih);
    return;
  }
  // The middle (the same in every column) first, one pixel wider on each side
  // and under the edges: a scaled picture may leave its outer column undrawn,
  // which showed as a light seam beside the edge.
  const int inset = iw - 2 * edge > 2 ? 1 : 0;
  // With a picture 20 wide, an edge of 4 and a target 100 wide, source columns 5 to 14 fill 94
  // pixels from left + 3. The edges must be drawn afterwards, as they cover the extra pixel on
  // each side.
  Draw(dc, r.left + edge - 1, r.top, w - 2 * edge + 2, h, edge + inset, sy, iw - 2 * edge - 2 * inset, ih);
  Draw(dc, r.left, r.top, edge, h, 0, sy, edge, ih);
  Draw(dc, r.right - edge, r.top, edge, h, iw - edge, sy, edge, ih);
}

namespace {
// Constructing the set only stores the resource names; each picture is loaded at its first use.
struct Pictures {
  TSkinImage main{L"SKIN_MAIN"}, install{L"SKIN_INSTALL"}, logo{L"SKIN_LOGO"};
  TSkinImage banner1{L"SKIN_BANNER1"}, banner2{L"SKIN_BANNER2"};
  TSkinImage button{L"SKIN_BUTTON"}, nav{L"SKIN_NAV"};
  TSkinImage menu{L"SKIN_MENU"}, min{L"SKIN_MIN"}, close{L"SKIN_CLOSE"};
  TSkinImage gho{L"SKIN_ICON_GHO"}, iso{L"SKIN_ICON_ISO"}, wim{L"SKIN_ICON_WIM"};
  TSkinImage download{L"SKIN_ICON_DOWNLOAD"}, backup{L"SKIN_ICON_BACKUP"}, files{L"SKIN_ICON_FILES"};
};
std::unique_ptr<Pictures> g_pictures;
// References and pointers handed out from the set are valid until Release. A later call makes a
// new set with nothing loaded.
Pictures& P() {
  if (!g_pictures) g_pictures = std::make_unique<Pictures>();
  return *g_pictures;
}
}  // namespace

TSkinImage& TBaseSkin::Main() { return P().main; }
TSkinImage& TBaseSkin::Install() { return P().install; }
TSkinImage& TBaseSkin::Logo() { return P().logo; }
TSkinImage& TBaseSkin::Banner(int index) { return index == 0 ? P().banner1 : P().banner2; }
TSkinImage& TBaseSkin::Button() { return P().button; }
TSkinImage& TBaseSkin::Nav() { return P().nav; }
TSkinImage& TBaseSkin::Glyph(int index) { return index == 0 ? P().menu : index == 1 ? P().min : P().close; }
TSkinImage* TBaseSkin::Icon(const std::string& name) {
  Pictures& p = P();
  // Built on each call because it points into the current set; a static table would dangle after
  // Release.
  const std::pair<const char*, TSkinImage*> icons[] = {{"icon_gho", &p.gho},           {"icon_iso", &p.iso},
                                                       {"icon_wim", &p.wim},           {"icon_download", &p.download},
                                                       {"icon_backup", &p.backup},     {"icon_files", &p.files}};
  for (const auto& [key, image] : icons)
    if (name == key) return image;
  return nullptr;
}
void TBaseSkin::Release() { g_pictures.reset(); }

}  // namespace vbx::ui

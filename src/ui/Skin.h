// The skin pictures (PNG resources of the program) drawn through GDI+.
#pragma once

#include <windows.h>

#include <string>

namespace vbx::ui {

// GDI+ for the life of the object (one per window run).
class TGdiplusSession {
 public:
  TGdiplusSession();
  ~TGdiplusSession();
  TGdiplusSession(const TGdiplusSession&) = delete;
  TGdiplusSession& operator=(const TGdiplusSession&) = delete;
  bool Ok() const { return token_ != 0; }

 private:
  ULONG_PTR token_ = 0;
};

// One picture, loaded once from its RCDATA resource; nothing is drawn when it
// cannot be loaded.
class TSkinImage {
 public:
  explicit TSkinImage(const wchar_t* resource) : resource_(resource) {}
  ~TSkinImage();
  TSkinImage(const TSkinImage&) = delete;
  TSkinImage& operator=(const TSkinImage&) = delete;

  int Width();
  int Height();
  // Draws the source rectangle (whole picture when sw is 0) into the target.
  void Draw(HDC dc, int x, int y, int w, int h, int sx = 0, int sy = 0, int sw = 0, int sh = 0);
  // A picture of several states stacked vertically: draws state `index` of
  // `count`, its left and right `edge` pixels kept and the middle stretched.
  void DrawState(HDC dc, const RECT& target, int index, int count, int edge);

 private:
  bool Load();
  const wchar_t* resource_;
  void* image_ = nullptr;  // GpImage*
  bool tried_ = false;
};

// The pictures of the skin.
struct TBaseSkin {
  static TSkinImage& Main();
  static TSkinImage& Install();
  static TSkinImage& Logo();
  static TSkinImage& Banner(int index);
  static TSkinImage& Button();
  static TSkinImage& Nav();
  static TSkinImage& Glyph(int index);  // 0 menu, 1 minimise, 2 close
  // A 32x32 row icon by its name ("icon_gho", "icon_iso", "icon_wim",
  // "icon_download", "icon_backup", "icon_files"); null for any other name.
  static TSkinImage* Icon(const std::string& name);
  // Frees every loaded picture (before GDI+ ends).
  static void Release();
};

}  // namespace vbx::ui

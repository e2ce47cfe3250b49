// The software page: one row per catalogue entry with its icon, caption,
// size and time (and its information while open), a download button and a
// bar while it downloads; the no-network picture when the catalogue could
// not be had. The presenter decides; the page copies its state to the list.
#pragma once

#include "presenters/SoftwarePresenter.h"
#include "ui/Controls.h"
#include "ui/RowList.h"

namespace vbx::ui {

class TSoftwareForm : public TContainerForm {
 public:
  explicit TSoftwareForm(TSoftwarePresenter& presenter) : p_(presenter) {}
  void Create(HWND parent, int w, int h);
  // The page is shown: the first time the catalogue is asked for.
  void Open();
  // The catalogue task ended.
  void ListDone();
  // An icon task ended.
  void IconDone();
  // Download notifications (any owner; the presenter keeps its own).
  void DownloadProgress(const online::DownloadView& view);
  void DownloadFinished(const online::DownloadView& view);
  void DownloadFailed(const online::DownloadView& view);
  // Copies the presenter's state to the controls.
  void Sync();

 protected:
  void OnPaint(HDC dc, const RECT& rc) override;

 private:
  TSoftwarePresenter& p_;
  TRowList list_;
  HWND busy_ = nullptr, failed_ = nullptr;  // the busy circle; the text under the picture
  int width_ = 0, height_ = 0;
};

}  // namespace vbx::ui

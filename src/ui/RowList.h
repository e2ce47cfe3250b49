// A scrolling list of rows the program draws itself: group rows that open
// and close, and item rows with an icon, a caption, grey lines under it and
// an optional button at the right. Every row is a child window whose text is
// its caption, so that it takes clicks (and BM_CLICK) like a button.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/Controls.h"

namespace vbx::ui {

struct ListRow {
  bool group = false;
  std::string caption;
  std::vector<std::string> lines;  // under the caption; empty texts are left out
  std::string icon;                // a skin icon name (TBaseSkin::Icon); empty: none
  std::string button;              // the row's button caption; empty: no button
  bool buttonEnabled = false;
  bool selected = false;
  bool expanded = false;  // group rows: the arrow points down
  // Picture bytes (PNG, ICO ...) drawn where a skin icon would be; empty: none.
  std::string picture;
  // The row has a progress bar under its lines, shown while progress is 0-100.
  bool bar = false;
  int progress = -1;
  bool operator==(const ListRow&) const = default;
};

class TRowList : public TWindow {
 public:
  // Row n gets the identifier rowBase + n, its button buttonBase + n.
  void Create(HWND parent, int id, int x, int y, int w, int h, int rowBase, int buttonBase);
  // Shows these rows. When only their states or texts changed the rows are
  // redrawn in place; a different set of rows is built anew with painting
  // suspended and shown in one repaint. Never call it from a row's own click
  // with a different set of rows (post a message first): the clicked row goes.
  void SetRows(const std::vector<ListRow>& rows);
  const std::vector<ListRow>& Rows() const { return rows_; }
  // Scrolls just enough for the row to be seen whole.
  void ScrollIntoView(size_t row);

  std::function<void(size_t row)> rowClicked;
  std::function<void(size_t row)> buttonClicked;

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;
  void OnPaint(HDC dc, const RECT& rc) override;

 private:
  void Rebuild();
  // Where each row starts, the whole height and the scroll bar.
  void Measure();
  // Places the rows again after their heights changed.
  void Relayout();
  // A row's bar: placed under its lines, shown while its progress is set.
  void PlaceBar(HWND row, const ListRow& data, int index);
  // Bars take identifiers after the buttons': row n's is this plus n.
  int barBase() const { return buttonBase_ + 500; }
  void SetScrollBar();
  void ScrollTo(int position);
  int ClientHeight() const;
  std::vector<ListRow> rows_;
  std::vector<HWND> windows_;
  std::vector<int> tops_;
  int rowBase_ = 0, buttonBase_ = 0;
  int scroll_ = 0, content_ = 0;
};

}  // namespace vbx::ui

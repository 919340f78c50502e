// Icons: the window's image list of ten 16 by 16 icons and the engine picture, painted by this
// program at start-up (no image files).
//
// Indices are those of kiv::ui::IconIndex. Needs a QGuiApplication; main thread only.
#ifndef KIV_SERVER_UI_ICONS_H_
#define KIV_SERVER_UI_ICONS_H_

#include <QPixmap>
#include <vector>

namespace kiv::ui {

// The ten icons, indexed by IconIndex.
std::vector<QPixmap> PaintImageList();

// The engine picture shown on the database page, 45 by 45 pixels: a database drum with a table.
QPixmap PaintEnginePicture();

}  // namespace kiv::ui

#endif  // KIV_SERVER_UI_ICONS_H_

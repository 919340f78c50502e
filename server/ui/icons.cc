/*
 * Paints the window's icons and the engine picture with QPainter. Each icon function starts from a
 * transparent pixmap made by Blank, turns on antialiasing and lays shapes over each other, so
 * later calls cover earlier ones. Disc is the common ground of the three state icons, and Drum
 * that of the database pictures. PaintImageList collects the small icons by index, while
 * PaintEnginePicture stands apart with its own size. No pixmap is cached here, so each call paints
 * anew.
 */
#include "server/ui/icons.h"

#include <QPainter>
#include <QPainterPath>

#include "server/ui/form_model.h"

namespace kiv::ui {

namespace {

// The coordinates in the icon functions are written for a 16 by 16 grid; changing this value alone
// resizes the canvas but not the drawings.
constexpr int kSize = 16;

QPixmap Blank(int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap has undefined contents, so it must be filled before anything is painted on it.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void Disc(QPainter& p, const QColor& fill) {
  p.setPen(QPen(fill.darker(150), 1));
  p.setBrush(fill);
  // The outline runs from 1.5 to 14.5 and the pen adds half a pixel on either side, which leaves a
  // margin of one pixel. The centre is (8, 8).
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
}

// A drum: body from `top` to `bottom`, ellipse height `lid`.
void Drum(QPainter& p, const QRectF& box, qreal lid, const QColor& fill) {
  QPainterPath body;
  body.moveTo(box.left(), box.top() + lid / 2);
  body.lineTo(box.left(), box.bottom() - lid / 2);
  // QPainterPath takes whole degrees: from 180, a sweep of 180 runs from the left edge through the
  // bottom to the right edge. It starts where the left side ended, so no extra line joins them.
  body.arcTo(QRectF(box.left(), box.bottom() - lid, box.width(), lid), 180, 180);
  body.lineTo(box.right(), box.top() + lid / 2);
  // Closing draws a straight line across the top, which the lid painted afterwards hides; the lid
  // must therefore come last.
  body.closeSubpath();
  p.setPen(QPen(fill.darker(170), 1));
  p.setBrush(fill);
  p.drawPath(body);
  p.setBrush(fill.lighter(130));
  p.drawEllipse(QRectF(box.left(), box.top(), box.width(), lid));
}

QPixmap StateGood() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Disc(p, QColor(40, 160, 60));
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // A polyline is never filled, so the green brush that Disc left set has no effect on the tick.
  p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5.5)}));
  return pm;
}

QPixmap StateTestOnly() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Disc(p, QColor(230, 160, 20));
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(5, 5), QPointF(11, 5));  // a "T": only the tests run
  p.drawLine(QPointF(8, 5), QPointF(8, 11.5));
  return pm;
}

QPixmap StateFailed() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Disc(p, QColor(200, 40, 40));
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
  // Both strokes run between 5.5 and 10.5 and so cross at 8, the centre of the disc.
  p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
  p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
  return pm;
}

QPixmap TabDatabase() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // With a lid of 4 the straight sides run from y 3.5 to 12.5, and the curves take up the rest of
  // the box.
  Drum(p, QRectF(2.5, 1.5, 11, 13), 4, QColor(70, 120, 200));
  return pm;
}

QPixmap TabStatus() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(QColor(20, 40, 30));
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 10), 1.5, 1.5);
  p.setPen(QPen(QColor(90, 230, 110), 1.3));
  // The trace stays inside the screen painted before it, which spans 1.5 to 14.5 across and 2.5 to
  // 12.5 down.
  p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(5.5, 8), QPointF(7, 5), QPointF(8.5, 10.5),
                            QPointF(10, 7.5), QPointF(13, 7.5)}));
  p.setPen(QPen(QColor(60, 60, 60), 1.5));
  p.drawLine(QPointF(5, 14.5), QPointF(11, 14.5));
  return pm;
}

QPixmap TabLibraries() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Two stacked modules, each a box with pins: the engine and the transport libraries.
  const QColor body(120, 90, 170);
  for (int i = 0; i < 2; ++i) {
    qreal y = 2.5 + i * 6.5;
    p.setPen(QPen(QColor(70, 70, 70), 1));
    // Four pins, at x 4, 6.5, 9 and 11.5. They are drawn before the box, which covers their middle
    // and leaves 1.5 showing above and below.
    for (qreal x = 4; x <= 12; x += 2.5) p.drawLine(QPointF(x, y - 1.5), QPointF(x, y + 5.5));
    p.setPen(QPen(body.darker(160), 1));
    p.setBrush(i == 0 ? body : body.lighter(135));
    p.drawRect(QRectF(2.5, y, 11, 4));
  }
  return pm;
}

QPixmap TabSettings() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The x position of each slider's knob, from the top line to the bottom one; the lines lie at y
  // 3.5, 8 and 12.5.
  const qreal knobs[] = {10, 5, 8};
  for (int i = 0; i < 3; ++i) {
    qreal y = 3.5 + i * 4.5;
    // Set again on each pass, because the knob's pen would otherwise draw the next line.
    p.setPen(QPen(QColor(90, 90, 90), 1.5));
    p.drawLine(QPointF(2, y), QPointF(14, y));
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(240, 200, 60));
    p.drawEllipse(QPointF(knobs[i], y), 2, 2);
  }
  return pm;
}

QPixmap Application() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // A server cabinet with two drive bays and a power light.
  p.setPen(QPen(QColor(50, 50, 60), 1));
  p.setBrush(QColor(150, 155, 170));
  p.drawRoundedRect(QRectF(3.5, 0.5, 9, 15), 1.5, 1.5);
  p.setBrush(QColor(70, 75, 90));
  p.drawRect(QRectF(5, 3, 6, 2));
  p.drawRect(QRectF(5, 6.5, 6, 2));
  // Without this the light would get the cabinet's dark outline.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 220, 90));
  p.drawEllipse(QPointF(8, 12), 1.3, 1.3);
  return pm;
}

QPixmap Database() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Drum(p, QRectF(2.5, 1.5, 11, 13), 4, QColor(220, 170, 40));
  p.setPen(QPen(QColor(150, 110, 20), 1));
  // Unlike arcTo in Drum, drawArc counts in sixteenths of a degree, hence the factor 16. Start and
  // span of 180 degrees give the lower half of the ellipse, a ring across the front of the drum.
  p.drawArc(QRectF(2.5, 5.5, 11, 4), 180 * 16, 180 * 16);
  return pm;
}

QPixmap Transport() {
  QPixmap pm = Blank(kSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Three linked nodes: the network.
  const QPointF a(8, 3), b(3, 12.5), c(13, 12.5);
  p.setPen(QPen(QColor(60, 110, 160), 1.5));
  p.drawLine(a, b);
  p.drawLine(a, c);
  p.drawLine(b, c);
  p.setPen(QPen(QColor(20, 60, 110), 1));
  p.setBrush(QColor(110, 180, 240));
  // The nodes come after the lines to cover their ends. With radius 2.5 and the pen, the lower two
  // just reach the pixmap's left and right edges.
  for (const QPointF& n : {a, b, c}) p.drawEllipse(n, 2.5, 2.5);
  return pm;
}

}  // namespace

std::vector<QPixmap> PaintImageList() {
  // Sized first so that the slots can be assigned by index; a new IconIndex value without a line
  // here would leave a null pixmap.
  std::vector<QPixmap> list(kIconCount);
  list[kIconStateGood] = StateGood();
  list[kIconStateTestOnly] = StateTestOnly();
  list[kIconStateFailed] = StateFailed();
  list[kIconTabDatabase] = TabDatabase();
  list[kIconTabStatus] = TabStatus();
  list[kIconTabLibraries] = TabLibraries();
  list[kIconTabSettings] = TabSettings();
  list[kIconApplication] = Application();
  list[kIconDatabase] = Database();
  list[kIconTransport] = Transport();
  return list;
}

QPixmap PaintEnginePicture() {
  QPixmap pm = Blank(45);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Drum(p, QRectF(4.5, 3.5, 30, 36), 9, QColor(60, 130, 190));
  // Two rings around the drum.
  p.setPen(QPen(QColor(30, 80, 130), 1));
  // Same left edge, width and height as the drum's lid, so both rings follow its curve.
  p.drawArc(QRectF(4.5, 14, 30, 9), 180 * 16, 180 * 16);
  p.drawArc(QRectF(4.5, 24, 30, 9), 180 * 16, 180 * 16);
  // A small table leaning on the drum: the rows it serves.
  QRectF sheet(24.5, 22.5, 18, 19);
  p.setPen(QPen(QColor(70, 70, 70), 1));
  p.setBrush(Qt::white);
  p.drawRect(sheet);
  p.setBrush(QColor(230, 170, 40));
  p.drawRect(QRectF(sheet.left(), sheet.top(), sheet.width(), 4));
  p.setPen(QPen(QColor(150, 150, 150), 1));
  // Gives row lines at y 31, 35 and 39; the next, 43, would lie below the sheet's bottom edge at
  // 41.5.
  for (qreal y = sheet.top() + 8.5; y < sheet.bottom(); y += 4)
    p.drawLine(QPointF(sheet.left() + 1, y), QPointF(sheet.right() - 1, y));
  // The column line starts at the lower edge of the coloured heading band, not at the top of the
  // sheet.
  p.drawLine(QPointF(sheet.left() + 7.5, sheet.top() + 4),
             QPointF(sheet.left() + 7.5, sheet.bottom()));
  return pm;
}

}  // namespace kiv::ui

/*
 * Draws through a borrowed QPainter that begin sets and end clears. Lines are made of filled
 * rectangles instead of pen strokes, so the code here decides exactly which pixels they cover.
 */
#include "toolkit/TCanvas.h"

#include <cstdlib>

#include <QPainter>

void TCanvas::begin(QPainter* painter, const TRect& clip)
{
    painter_ = painter;
    clip_ = clip;
}

void TCanvas::end()
{
    painter_ = nullptr;
}

void TCanvas::FillRect(const TRect& rect)
{
    // Empty and reversed rectangles draw nothing.
    if (painter_ != nullptr && rect.Right > rect.Left && rect.Bottom > rect.Top)
        painter_->fillRect(rect.toQRect(), toQColor(brushColor_));
}

void TCanvas::setPixel(int x, int y, TColor color)
{
    if (painter_ != nullptr)
        painter_->fillRect(x, y, 1, 1, toQColor(color));
}

void TCanvas::MoveTo(int x, int y)
{
    penPos_ = QPoint(x, y);
}

void TCanvas::LineTo(int x, int y)
{
    const QPoint from = penPos_;
    // The pen moves even outside a paint.
    penPos_ = QPoint(x, y);
    if (painter_ == nullptr)
        return;
    const QColor color = toQColor(penColor_);
    const int dx = std::abs(x - from.x());
    const int dy = std::abs(y - from.y());
    const int sx = x > from.x() ? 1 : -1;
    const int sy = y > from.y() ? 1 : -1;
    // Going left, the fill starts at x + 1 to leave out the end point: from 5 to 2 it covers 3, 4
    // and 5.
    if (dy == 0) {
        if (dx > 0)
            painter_->fillRect(sx > 0 ? from.x() : x + 1, y, dx, 1, color);
        return;
    }
    if (dx == 0) {
        painter_->fillRect(x, sy > 0 ? from.y() : y + 1, 1, dy, color);
        return;
    }
    // Bresenham's walk over the pixels of the line, stopping before the end point.
    int px = from.x();
    int py = from.y();
    // The error term decides which axis steps: from (0,0) to (3,1) it starts at 2 and the pixels
    // are (0,0), (1,0) and (2,1).
    int err = dx - dy;
    while (px != x || py != y) {
        painter_->fillRect(px, py, 1, 1, color);
        const int e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            px += sx;
        }
        if (e2 < dx) {
            err += dx;
            py += sy;
        }
    }
}

void TCanvas::TextOut(int x, int y, const std::string& text)
{
    if (painter_ == nullptr)
        return;
    painter_->setPen(toQColor(fontColor_));
    // The huge rectangle just fixes the top-left corner, leaving ample room for the text.
    painter_->drawText(QRect(x, y, 100000, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                       QString::fromStdString(text));
}

#pragma once
// The drawing surface handed to a control's paint code.
//
// The canvas keeps its brush, pen and font colours between paints; drawing calls act only
// while a paint is running (between begin and end, which the control calls), and are ignored
// otherwise. Coordinates are the control's pixels; drawing is clipped to the control.
// UI thread only.

#include "toolkit/TGraphics.h"

#include <string>

#include <QPoint>

class QPainter;

class TCanvas {
public:
    TColor BrushColor() const { return brushColor_; }
    void setBrushColor(TColor color) { brushColor_ = color; }
    TColor PenColor() const { return penColor_; }
    void setPenColor(TColor color) { penColor_ = color; }
    TColor FontColor() const { return fontColor_; }
    void setFontColor(TColor color) { fontColor_ = color; }

    /// Fills rect (Right and Bottom excluded) with the brush colour.
    void FillRect(const TRect& rect);
    /// Sets one pixel to color.
    void setPixel(int x, int y, TColor color);
    /// Moves the pen without drawing.
    void MoveTo(int x, int y);
    /// Draws a 1-pixel line in the pen colour from the pen position to (x, y), which is not
    /// itself drawn, and leaves the pen at (x, y).
    void LineTo(int x, int y);
    QPoint PenPos() const { return penPos_; }
    /// Writes text with its top-left corner at (x, y) in the font colour, on a clear background.
    void TextOut(int x, int y, const std::string& text);
    /// The area being painted, in the control's pixels.
    TRect ClipRect() const { return clip_; }

    /// The painter of the running paint, null outside a paint.
    QPainter* Handle() const { return painter_; }
    bool isPainting() const { return painter_ != nullptr; }

    /// Binds the canvas to painter for one paint of the area clip (the control calls these).
    void begin(QPainter* painter, const TRect& clip);
    void end();

private:
    QPainter* painter_ = nullptr;
    TRect clip_;
    TColor brushColor_ = clWhite;
    TColor penColor_ = clBlack;
    TColor fontColor_ = clBlack;
    QPoint penPos_;
};

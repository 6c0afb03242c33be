#pragma once
// Colours and rectangles of the toolkit's drawing.
//
// A TColor is 0x00BBGGRR: red in the low byte, blue in the high one. A TRect's Right and Bottom
// lie just outside it, so its width is Right - Left.

#include <cstdint>

#include <QColor>
#include <QRect>

using TColor = uint32_t;

constexpr TColor makeColor(uint8_t red, uint8_t green, uint8_t blue)
{
    return static_cast<TColor>(red) | (static_cast<TColor>(green) << 8) | (static_cast<TColor>(blue) << 16);
}

constexpr TColor clBlack = makeColor(0, 0, 0);
constexpr TColor clWhite = makeColor(255, 255, 255);
constexpr TColor clGreen = makeColor(0, 128, 0);
constexpr TColor clLime = makeColor(0, 255, 0);
constexpr TColor clRed = makeColor(255, 0, 0);
constexpr TColor clGray = makeColor(128, 128, 128);

inline QColor toQColor(TColor color)
{
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

inline TColor fromQColor(const QColor& color)
{
    return makeColor(static_cast<uint8_t>(color.red()), static_cast<uint8_t>(color.green()),
                     static_cast<uint8_t>(color.blue()));
}

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    QRect toQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
    static TRect fromQRect(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
};

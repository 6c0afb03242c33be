#pragma once
// A framed box with a caption that holds other controls.
//
// Its children are placed in pixels from the box's top-left corner. Its client area, which
// aligned children fill, leaves 2 pixels at the left, right and bottom and 15 at the top for
// the caption, so a 310 x 118 box has a 306 x 101 client area whatever the font. UI thread only.

#include "toolkit/TControl.h"

#include <string>

#include <QWidget>

class TGroupBox : public TControl<QWidget> {
public:
    static constexpr int clientMarginSide = 2;
    static constexpr int clientMarginTop = 15;

    explicit TGroupBox(QWidget* parent);

    std::string Caption() const { return caption_; }
    void setCaption(const std::string& caption);

    /// The area inside the frame, in the box's own pixels.
    QRect ClientRect() const { return contentsRect(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string caption_;
};

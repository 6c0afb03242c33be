#pragma once
// Base of controls that draw themselves on their parent's surface, with no window of their own.
//
// A descendant overrides Paint and draws on Canvas(). Invalidate asks for a repaint; it is the
// one member that any thread may call (a paint is then posted to the UI thread), as long as the
// control is not being destroyed meanwhile. Unless Opaque is set, the parent's background shows
// where Paint draws nothing. Mouse, click and resize events run their handlers when set; all
// else is for the UI thread.

#include "toolkit/TCanvas.h"
#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"
#include "toolkit/TGraphics.h"

#include <atomic>

#include <QWidget>

class TGraphicControl : public TControl<QWidget> {
public:
    explicit TGraphicControl(QWidget* parent);

    TCanvas& Canvas() { return canvas_; }

    /// Background colour: the canvas brush colour at the start of every paint.
    TColor Color() const { return color_; }
    void setColor(TColor color);

    /// An opaque control covers every pixel itself, so the parent is not painted beneath it.
    bool Opaque() const { return testAttribute(Qt::WA_OpaquePaintEvent); }
    void setOpaque(bool on) { setAttribute(Qt::WA_OpaquePaintEvent, on); }

    /// Schedules a repaint; callable from any thread.
    void Invalidate();

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnResize;

protected:
    /// Draws the control on Canvas(); the base draws nothing.
    virtual void Paint();

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TCanvas canvas_;
    TColor color_ = clWhite;
    std::atomic<bool> repaintPosted_{false};
    bool pressed_ = false; // a left press inside, which a release inside turns into a click
};

/*
 * Turns Qt's paint, mouse and resize events into a call of Paint and the On... handlers.
 * paintEvent lends a local QPainter to canvas_ between begin and end, and Paint draws there. Other
 * threads enter only through Invalidate, where repaintPosted_ keeps a single repaint queued to the
 * UI thread.
 */
#include "toolkit/TGraphicControl.h"

#include "toolkit/HandlerGuard.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>

namespace {

TMouseButton toMouseButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::RightButton:
        return mbRight;
    case Qt::MiddleButton:
        return mbMiddle;
    default:
        return mbLeft;
    }
}

} // namespace

TGraphicControl::TGraphicControl(QWidget* parent) : TControl<QWidget>(parent)
{
    canvas_.setBrushColor(color_);
}

void TGraphicControl::setColor(TColor color)
{
    color_ = color;
    canvas_.setBrushColor(color);
    update();
}

void TGraphicControl::Invalidate()
{
    if (QThread::currentThread() == thread()) {
        update();
        return;
    }
    // One posted repaint at a time is enough: it paints the latest state.
    if (repaintPosted_.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before update, so an Invalidate that comes after this point posts a new
            // repaint instead of being lost.
            repaintPosted_.store(false);
            update();
        },
        Qt::QueuedConnection);
}

void TGraphicControl::Paint() {}

void TGraphicControl::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setFont(font());
    // Set again each time, so a brush colour left by an earlier Paint does not carry over.
    canvas_.setBrushColor(color_);
    canvas_.begin(&painter, TRect::fromQRect(event->rect()));
    guardCall([this] { Paint(); });
    canvas_.end();
}

void TGraphicControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressed_ = true;
    const QPoint p = event->position().toPoint();
    fireEvent(OnMouseDown, this, toMouseButton(event->button()), event->modifiers(), p.x(), p.y());
}

void TGraphicControl::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    fireEvent(OnMouseUp, this, toMouseButton(event->button()), event->modifiers(), p.x(), p.y());
    // Qt keeps sending the mouse here while a button is held, so the release may lie outside; in a
    // control 100 wide, x = 100 gives OnMouseUp but no click.
    if (event->button() == Qt::LeftButton && pressed_) {
        pressed_ = false;
        if (rect().contains(p))
            fireEvent(OnClick, this);
    }
}

void TGraphicControl::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    fireEvent(OnMouseMove, this, event->modifiers(), p.x(), p.y());
}

// Qt sends this in place of the second press, so pressed_ stays false and the second release runs
// OnMouseUp without another OnClick.
void TGraphicControl::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        fireEvent(OnDblClick, this);
}

void TGraphicControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fireEvent(OnResize, this);
}

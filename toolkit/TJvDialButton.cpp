/*
 * A round knob that selects an integer between min_ and max_ by mouse, wheel or keyboard. Each
 * input is turned into a position and passed to setPosition, which clamps it, repaints and runs
 * OnChange. angleOf and positionAt are inverse mappings between positions and directions, sharing
 * minAngleDegrees and sweepDegrees, so a change to one needs the same change in the other.
 */
#include "toolkit/TJvDialButton.h"

#include "toolkit/HandlerGuard.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace {

// Tick marks stand this far outside the knob, and this long.
constexpr double tickGap = 3.0;
constexpr double tickLength = 4.0;
constexpr int maxTickIntervals = 10;

double toRadians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}

} // namespace

TJvDialButton::TJvDialButton(QWidget* parent) : TControl<QWidget>(parent)
{
    // Focus comes by Tab or click; without it keyPressEvent gets no keys.
    setFocusPolicy(Qt::StrongFocus);
}

void TJvDialButton::setMin(int min)
{
    changeRange(min, max_);
}

void TJvDialButton::setMax(int max)
{
    changeRange(min_, max);
}

// Moves both ends at once. Going from 0..10 to 20..30 with setMin(20) first would throw, since 20
// is above the old Max.
void TJvDialButton::setRange(int min, int max)
{
    changeRange(min, max);
}

// The check comes before the members are stored, so a throw leaves the old range in force.
// Narrowing 0..10 to 0..5 with the position at 8 moves it to 5 and runs OnChange.
void TJvDialButton::changeRange(int min, int max)
{
    if (min > max)
        throw std::invalid_argument("TJvDialButton: Min " + std::to_string(min) + " above Max " + std::to_string(max));
    min_ = min;
    max_ = max;
    // Needed here because setPosition returns without a repaint when the position still fits,
    // though the ticks and pointer angle may have changed.
    update();
    setPosition(position_);
}

void TJvDialButton::setPosition(int position)
{
    const int clamped = std::clamp(position, min_, max_);
    if (clamped == position_)
        return;
    position_ = clamped;
    update();
    // Runs last, so the handler already reads the new position.
    fireEvent(OnChange, this);
}

void TJvDialButton::setRadius(int radius)
{
    radius_ = std::max(0, radius);
    update();
}

void TJvDialButton::setButtonEdge(int edge)
{
    buttonEdge_ = std::max(0, edge);
    update();
}

void TJvDialButton::setTickStyle(TTickStyle style)
{
    tickStyle_ = style;
    update();
}

// A radius_ of 0 means fitted: half the shorter side less 8 pixels for the ticks and a spare one,
// but at least 4. A 60 x 40 control gives 20 - 8 = 12. A positive radius_ is used as it is,
// whatever the control's size.
double TJvDialButton::knobRadius() const
{
    const double room = std::min(width(), height()) / 2.0 - (tickGap + tickLength + 1.0);
    const double fitted = std::max(4.0, room);
    return radius_ > 0 ? radius_ : fitted;
}

double TJvDialButton::angleOf(int position) const
{
    const double span = max_ - min_;
    const double fraction = span > 0 ? (std::clamp(position, min_, max_) - min_) / span : 0.0;
    // Angles grow counterclockwise, so subtracting turns the pointer clockwise as the position
    // rises. An empty range has fraction 0 and points to Min.
    return minAngleDegrees - fraction * sweepDegrees;
}

int TJvDialButton::positionAt(const QPointF& point) const
{
    const QPointF d = point - centre();
    // Screen y grows downwards, hence the minus sign. The 720 added below keeps the dividend of
    // fmod positive, as fmod would otherwise return a negative remainder.
    const double angle = std::atan2(-d.y(), d.x()) * 180.0 / std::numbers::pi;
    // Degrees turned clockwise from the Min direction, 0..360.
    double turned = std::fmod(minAngleDegrees - angle + 720.0, 360.0);
    if (turned > sweepDegrees) // the gap at the bottom: the nearer end
        turned = turned > (sweepDegrees + 360.0) / 2.0 ? 0.0 : sweepDegrees;
    // Half the sweep in a range of 0..10 gives 5. The subtraction is done in double because the
    // span of two ints may not fit an int.
    const double value = min_ + turned / sweepDegrees * (static_cast<double>(max_) - min_);
    return static_cast<int>(std::lround(value));
}

void TJvDialButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const QPointF d = event->position() - centre();
    // A press on the very centre has no direction.
    if (std::hypot(d.x(), d.y()) < 2.0)
        return;
    // Set only for a left press off the centre, so a drag that starts on the very centre moves
    // nothing.
    dragging_ = true;
    setPosition(positionAt(event->position()));
}

void TJvDialButton::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_)
        return;
    const QPointF d = event->position() - centre();
    if (std::hypot(d.x(), d.y()) >= 2.0)
        setPosition(positionAt(event->position()));
}

void TJvDialButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
}

void TJvDialButton::wheelEvent(QWheelEvent* event)
{
    // One wheel notch is 120 units, so a delta of 240 raises the position by 2. The sum below is
    // made in long long so that it cannot overflow before it is clamped.
    const int notches = event->angleDelta().y() / 120;
    if (notches != 0)
        setPosition(static_cast<int>(std::clamp<long long>(static_cast<long long>(position_) + notches, min_, max_)));
    event->accept();
}

void TJvDialButton::keyPressEvent(QKeyEvent* event)
{
    // A page is a tenth of the range but at least 1: 10 for 0..100, and 1 for 0..5.
    const long long page = std::max(1LL, (static_cast<long long>(max_) - min_) / 10);
    long long next = position_;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right:
        next += 1;
        break;
    case Qt::Key_Down:
    case Qt::Key_Left:
        next -= 1;
        break;
    case Qt::Key_PageUp:
        next += page;
        break;
    case Qt::Key_PageDown:
        next -= page;
        break;
    case Qt::Key_Home:
        next = min_;
        break;
    case Qt::Key_End:
        next = max_;
        break;
    default:
        // The base class leaves other keys unaccepted, so they can reach the parent.
        QWidget::keyPressEvent(event);
        return;
    }
    setPosition(static_cast<int>(std::clamp<long long>(next, min_, max_)));
    event->accept();
}

void TJvDialButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = centre();
    const double r = knobRadius();
    const QPalette& pal = palette();

    if (tickStyle_ == tsAuto) {
        const int span = max_ - min_;
        // One tick per position up to 10 intervals: 0..5 draws 6 ticks, 0..100 draws 11. An empty
        // range draws one, at Min.
        const int intervals = std::min(span, maxTickIntervals);
        painter.setPen(QPen(pal.color(QPalette::WindowText), 1.0));
        for (int i = 0; i <= intervals; ++i) {
            const double fraction = intervals > 0 ? static_cast<double>(i) / intervals : 0.0;
            const double a = toRadians(minAngleDegrees - fraction * sweepDegrees);
            const QPointF dir(std::cos(a), -std::sin(a));
            painter.drawLine(c + dir * (r + tickGap), c + dir * (r + tickGap + tickLength));
        }
    }

    // Bevel: light towards the upper left, dark towards the lower right, then the face.
    const double edge = std::min<double>(buttonEdge_, r / 2.0);
    QLinearGradient bevel(c - QPointF(r, r), c + QPointF(r, r));
    bevel.setColorAt(0.0, pal.color(QPalette::Light));
    bevel.setColorAt(1.0, pal.color(QPalette::Dark));
    painter.setPen(QPen(pal.color(QPalette::Shadow), 1.0));
    painter.setBrush(bevel);
    painter.drawEllipse(c, r, r);
    painter.setPen(Qt::NoPen);
    painter.setBrush(pal.color(isEnabled() ? QPalette::Button : QPalette::Window));
    // Covers the gradient disc except for a ring edge pixels wide, which remains as the bevel.
    painter.drawEllipse(c, r - edge, r - edge);

    // Pointer: a thick line from near the centre towards the rim.
    const double a = toRadians(angleOf(position_));
    const QPointF dir(std::cos(a), -std::sin(a));
    const QColor pointer = !isEnabled() ? pal.color(QPalette::Mid)
                           : hasFocus() ? pal.color(QPalette::Highlight)
                                        : pal.color(QPalette::ButtonText);
    painter.setPen(QPen(pointer, 3.0, Qt::SolidLine, Qt::RoundCap));
    // With r = 20 and edge = 2 the line runs from 4.5 to 15 pixels from the centre.
    painter.drawLine(c + dir * ((r - edge) * 0.25), c + dir * (r - edge - 3.0));
}

#pragma once
// The rotary dial: a round knob whose pointer shows Position between Min and Max.
//
// Position is always within Min..Max: a value set by code or by the user is clamped, and only
// when the position really changes does OnChange run, at once, before the setter returns.
// Setting Min above Max (or Max below Min) is an error (std::invalid_argument) and changes
// nothing; narrowing the range clamps Position, which runs OnChange if it moves.
//
// The pointer sweeps 270 degrees clockwise, from Min at the lower left to Max at the lower right.
// The user turns the dial by pressing or dragging the mouse towards an angle, by the wheel (one
// step per notch) and, when it has the focus, by the keys: Up/Right +1, Down/Left -1, Page
// Up/Page Down a tenth of the range, Home Min, End Max.
//
// Looks: the knob has the given Radius in pixels (0: as large as the control allows), a bevel
// ButtonEdge pixels wide, and with tsAuto tick marks around it. UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <QPointF>
#include <QWidget>

enum TTickStyle {
    tsAuto, // tick marks at Min, Max and evenly between
    tsNone, // no tick marks
};

class TJvDialButton : public TControl<QWidget> {
public:
    /// Degrees of the pointer's sweep from Min to Max.
    static constexpr double sweepDegrees = 270.0;
    /// Direction of the pointer at Min, in degrees counter-clockwise from "right".
    static constexpr double minAngleDegrees = 225.0;

    explicit TJvDialButton(QWidget* parent);

    int Min() const { return min_; }
    int Max() const { return max_; }
    void setMin(int min);
    void setMax(int max);
    /// Sets both bounds at once, for ranges that do not overlap the current one.
    void setRange(int min, int max);

    int Position() const { return position_; }
    void setPosition(int position);

    int Radius() const { return radius_; }
    void setRadius(int radius);
    int ButtonEdge() const { return buttonEdge_; }
    void setButtonEdge(int edge);
    TTickStyle TickStyle() const { return tickStyle_; }
    void setTickStyle(TTickStyle style);

    /// The position a user's press at point (in the control's pixels) selects.
    int positionAt(const QPointF& point) const;
    /// The pointer's direction for position, in degrees counter-clockwise from "right".
    double angleOf(int position) const;
    /// The knob's radius as drawn.
    double knobRadius() const;

    QSize sizeHint() const override { return QSize(89, 89); }

    TNotifyEvent OnChange;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointF centre() const { return QPointF(width() / 2.0, height() / 2.0); }
    void changeRange(int min, int max);

    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
    int radius_ = 0;
    int buttonEdge_ = 2;
    TTickStyle tickStyle_ = tsAuto;
    bool dragging_ = false;
};

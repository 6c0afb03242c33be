#pragma once
// Flat button showing a picture (here an arrow), taking no keyboard focus.
//
// OnClick runs on each click. UI thread only.

#include "toolkit/TControl.h"
#include "toolkit/TEvents.h"

#include <QToolButton>

class TSpeedButton : public TControl<QToolButton> {
public:
    explicit TSpeedButton(QWidget* parent);

    /// The arrow drawn on the button (Qt::NoArrow: none).
    Qt::ArrowType Arrow() const { return arrowType(); }
    void setArrow(Qt::ArrowType arrow) { setArrowType(arrow); }

    bool Flat() const { return autoRaise(); }
    void setFlat(bool flat) { setAutoRaise(flat); }

    /// Acts as a click by the user.
    void Click() { click(); }

    TNotifyEvent OnClick;
};

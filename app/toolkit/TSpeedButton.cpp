/*
 * Forwards clicks to OnClick; with no focus policy, a click leaves the keyboard focus where it
 * was.
 */
#include "app/toolkit/TSpeedButton.h"

#include "app/toolkit/HandlerGuard.h"

TSpeedButton::TSpeedButton(QWidget* parent) : TControl<QToolButton>(parent)
{
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QToolButton::clicked, this, [this] { fireEvent(OnClick, this); });
}

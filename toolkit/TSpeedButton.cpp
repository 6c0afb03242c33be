/*
 * Sets up a flat tool button without keyboard focus and forwards its clicks to OnClick.
 */
#include "toolkit/TSpeedButton.h"

#include "toolkit/HandlerGuard.h"

TSpeedButton::TSpeedButton(QWidget* parent) : TControl<QToolButton>(parent)
{
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QToolButton::clicked, this, [this] { fireEvent(OnClick, this); });
}

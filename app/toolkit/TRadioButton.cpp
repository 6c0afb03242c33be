/*
 * Fires OnClick when the button becomes checked, even by code, never when it loses the check.
 */
#include "app/toolkit/TRadioButton.h"

#include "app/toolkit/HandlerGuard.h"

TRadioButton::TRadioButton(QWidget* parent) : TControl<QRadioButton>(parent)
{
    connect(this, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            fireEvent(OnClick, this);
    });
}

/*
 * Turns Qt's toggled signal into OnClick, dropping the one sent on unchecking.
 */
#include "toolkit/TRadioButton.h"

#include "toolkit/HandlerGuard.h"

TRadioButton::TRadioButton(QWidget* parent) : TControl<QRadioButton>(parent)
{
    connect(this, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            fireEvent(OnClick, this);
    });
}

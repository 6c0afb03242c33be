/*
 * Fires OnChange for every text change, typed or set by code.
 */
#include "app/toolkit/TEdit.h"

#include "app/toolkit/HandlerGuard.h"

TEdit::TEdit(QWidget* parent) : TControl<QLineEdit>(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this] { fireEvent(OnChange, this); });
}

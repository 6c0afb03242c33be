/*
 * Reports every text change of the field, typed or set, through OnChange.
 */
#include "toolkit/TEdit.h"

#include "toolkit/HandlerGuard.h"

TEdit::TEdit(QWidget* parent) : TControl<QLineEdit>(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this] { fireEvent(OnChange, this); });
}

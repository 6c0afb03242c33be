/*
 * Hands each Paint call on to the OnPaint handler.
 */
#include "toolkit/TPaintBox.h"

#include "toolkit/HandlerGuard.h"

TPaintBox::TPaintBox(QWidget* parent) : TGraphicControl(parent) {}

void TPaintBox::Paint()
{
    fireEvent(OnPaint, this);
}

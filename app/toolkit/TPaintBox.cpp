/*
 * Leaves the drawing to the OnPaint handler, fired by Paint.
 */
#include "app/toolkit/TPaintBox.h"

#include "app/toolkit/HandlerGuard.h"

TPaintBox::TPaintBox(QWidget* parent) : TGraphicControl(parent) {}

void TPaintBox::Paint()
{
    fireEvent(OnPaint, this);
}

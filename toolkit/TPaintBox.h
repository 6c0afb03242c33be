#pragma once
// A rectangle whose drawing is left to the OnPaint handler.
//
// OnPaint runs whenever the box needs drawing; it draws on Canvas(). Invalidate schedules such
// a paint (from any thread, see TGraphicControl). Mark the box opaque when OnPaint covers every
// pixel. Hint is its tooltip. UI thread only, apart from Invalidate.

#include "toolkit/TEvents.h"
#include "toolkit/TGraphicControl.h"

class TPaintBox : public TGraphicControl {
public:
    explicit TPaintBox(QWidget* parent);

    TNotifyEvent OnPaint;

protected:
    void Paint() override;
};

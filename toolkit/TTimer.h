#pragma once
// A timer whose OnTimer runs on the UI thread every Interval milliseconds while Enabled.
//
// Enabled is true and Interval 1000 after construction, as for a timer dropped on a form; the
// owner destroys it. Setting Interval or switching Enabled on starts the period afresh. An
// Interval of 0 stops the ticks. Made and used on the UI thread only; the ticks come from the
// UI thread's message loop, so a busy handler delays the next tick instead of overlapping it.

#include "toolkit/TEvents.h"

#include <QObject>

class QTimer;

class TTimer : public QObject {
public:
    explicit TTimer(QObject* owner);

    int Interval() const { return interval_; }
    void setInterval(int intervalMs);

    bool Enabled() const { return enabled_; }
    void setEnabled(bool enabled);

    TNotifyEvent OnTimer;

private:
    void restart();

    QTimer* timer_;
    int interval_ = 1000;
    bool enabled_ = true;
};

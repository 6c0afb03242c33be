/*
 * Passes the timeouts of an owned QTimer to OnTimer; the constructor and both setters go through
 * restart, which applies the current state.
 */
#include "toolkit/TTimer.h"

#include "toolkit/HandlerGuard.h"

#include <QTimer>

TTimer::TTimer(QObject* owner) : QObject(owner), timer_(new QTimer(this))
{
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { fireEvent(OnTimer, this); });
    restart();
}

void TTimer::setInterval(int intervalMs)
{
    interval_ = intervalMs;
    restart();
}

void TTimer::setEnabled(bool enabled)
{
    enabled_ = enabled;
    restart();
}

void TTimer::restart()
{
    // A disabled timer or an interval of 0 or less stays stopped here.
    timer_->stop();
    if (enabled_ && interval_ > 0)
        timer_->start(interval_);
}

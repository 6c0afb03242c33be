/*
 * Checks when a timer ticks: from the message loop, on the UI thread, only while it is enabled
 * with an interval above zero, and also after its handler has thrown. Ticks need a running loop,
 * so each test that expects some waits in runLoopUntil, which stops early once its condition
 * holds.
 */
#include "gui_support.h"

#include "toolkit/MessageBox.h"
#include "toolkit/TTimer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <stdexcept>

namespace {

// Runs the message loop until done() or until limitMs has passed; true when done.
template <class Done> bool runLoopUntil(Done done, int limitMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    // qWait handles events while it waits, which is what lets the timer fire. The time limit makes
    // a missing tick fail the test instead of hanging it.
    while (!done() && clock.elapsed() < limitMs)
        QTest::qWait(5);
    // Asked once more, so a condition met during the last wait still counts.
    return done();
}

} // namespace

TEST(TTimer, StartsEnabledWithOneSecond)
{
    TTimer timer(nullptr);
    EXPECT_TRUE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000);
}

TEST(TTimer, OnTimerRunsOnTheUiThreadWhileEnabled)
{
    TTimer timer(nullptr);
    int ticks = 0;
    bool onUiThread = true;
    timer.OnTimer = [&](QObject* sender) {
        EXPECT_EQ(sender, &timer);
        onUiThread = onUiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        ++ticks;
    };
    timer.setInterval(10);
    EXPECT_TRUE(runLoopUntil([&] { return ticks >= 3; }));
    EXPECT_TRUE(onUiThread);

    timer.setEnabled(false);
    const int stoppedAt = ticks;
    // Six times the interval, long enough for a timer that was still running to show itself.
    QTest::qWait(60);
    EXPECT_EQ(ticks, stoppedAt);

    timer.setEnabled(true);
    EXPECT_TRUE(runLoopUntil([&] { return ticks > stoppedAt; }));
}

// Differs from a plain QTimer, which fires as fast as the loop allows at an interval of 0.
TEST(TTimer, AnIntervalOfZeroStopsTheTicks)
{
    TTimer timer(nullptr);
    int ticks = 0;
    timer.OnTimer = [&](QObject*) { ++ticks; };
    timer.setInterval(0);
    QTest::qWait(50);
    EXPECT_EQ(ticks, 0);
}

TEST(TTimer, AFailingHandlerDoesNotStopTheTimer)
{
    // Each failing tick asks for a message box; a real one would block the test.
    MessageBoxHook previous =
        setMessageBoxHook([](const std::string&, const std::string&, TMessageBoxIcon) { return mrOk; });
    TTimer timer(nullptr);
    int ticks = 0;
    timer.OnTimer = [&](QObject*) {
        ++ticks;
        throw std::runtime_error("tick failed");
    };
    timer.setInterval(10);
    // The second tick can only come after the first has thrown.
    EXPECT_TRUE(runLoopUntil([&] { return ticks >= 2; }));
    // No message loop runs after this, so no further tick can reach the restored hook.
    setMessageBoxHook(previous);
}

#pragma once
// Helpers of the application's GUI tests: the silent audio device for the whole program, a
// main window on a settings file of its own, and waiting on a condition while the message loop
// runs.
//
// Include after toolkit/gui_support.h. The wave-out service reads VELMORA_AUDIO once, at its first
// use; it is set here during static initialisation, before any test can touch audio.

#include "toolkit/gui_support.h"
#include "toolkit/toolkit_support.h"

#include "app/Tc_form_pulse.h"
#include "app/Tc_pg_main.h"
#include "core/unaList.h"
#include "toolkit/TApplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLatin1String>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

inline const bool appTestSilentAudio = [] {
    setenv("VELMORA_AUDIO", "silent", 1);
    // The offscreen platform cannot raise windows and says so at every Show; keep the log
    // readable.
    static const QtMessageHandler qtDefault = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message != QLatin1String("This plugin does not support raise()"))
            qtDefault(type, context, message);
    });
    return true;
}();

/// Sanitizer builds run several times slower; waits that only guard against a hang grow.
#ifdef VELMORA_SANITIZED
inline constexpr int appTestSlowdown = 10;
#else
inline constexpr int appTestSlowdown = 1;
#endif

/// Runs the message loop until done() is true or timeoutMs have passed; true when done.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

/// Runs the message loop for about ms milliseconds.
inline void runEventsFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

/// A main window on a settings file in a temporary folder, created, shown and, at the end of
/// the test, closed as the user would (close query) and freed.
class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TApplication::setTitle(velmoraApplicationTitle);
        ASSERT_TRUE(dir.isValid());
        iniPath = dir.filePath("velmora.ini").toStdString();
        prepareSettings();
        main = createForm<Tc_pg_main>(nullptr, iniPath);
        main->Show();
    }

    void TearDown() override
    {
        if (!main.isNull()) {
            main->Close();
            main->Free();
        }
    }

    /// Runs before the window is made; a test may write its settings file here.
    virtual void prepareSettings() {}

    bool openOutput()
    {
        main->a_openDev->Execute();
        return main->isOutputOpen();
    }

    Tc_form_pulse* addChannel()
    {
        const int before = main->pulses->count();
        main->a_addPulse->Execute();
        return main->pulses->count() == before + 1 ? main->pulseAt(before) : nullptr;
    }

    QTemporaryDir dir;
    std::string iniPath;
    QPointer<Tc_pg_main> main;
};

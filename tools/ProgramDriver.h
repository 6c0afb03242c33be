#pragma once
// For the programs that drive Velmora's own windows (the latency probe, the soak): the main window
// on the offscreen platform with a settings file of its own, and the message loop run for a while.
// Header-only; needs the Qt side (velmora_app).

#include "app/Tc_pg_main.h"
#include "toolkit/TApplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

namespace program_driver {

/// Runs the message loop for about ms milliseconds.
inline void runEventsFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

/// The application's title, Qt's messages kept quiet (the offscreen platform reports every raise),
/// and a shown main window on a settings file in settingsDir. Call after the QApplication is made.
inline Tc_pg_main* showMainWindow(const QTemporaryDir& settingsDir)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    TApplication::setTitle(velmoraApplicationTitle);
    auto* main = createForm<Tc_pg_main>(nullptr, settingsDir.filePath("velmora.ini").toStdString());
    main->Show();
    return main;
}

} // namespace program_driver

#include "app/DesktopIdentity.h"

#include <QGuiApplication>

const char* velmoraDesktopId()
{
    return VELMORA_APP_ID; // set by the build, which names the installed files after it
}

void applyDesktopIdentity()
{
    // Only the desktop file name: an application display name would be appended to every
    // window caption by some platforms.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(velmoraDesktopId()));
}

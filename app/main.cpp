// Velmora: the tone generator program. Sets the application title and its desktop identity,
// creates the main window and runs the message loop until the main window closes.

#include "app/DesktopIdentity.h"
#include "app/Tc_pg_main.h"
#include "toolkit/TApplication.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    TApplication::setTitle(velmoraApplicationTitle);
    applyDesktopIdentity();
    auto* mainForm = createForm<Tc_pg_main>(nullptr);
    return TApplication::Run(mainForm);
}

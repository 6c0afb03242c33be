#pragma once
// The program's identity on the desktop: the id of its desktop entry, which is also the name of
// its icon and of its AppStream data. On Linux the task bar takes a program's name ("Velmora
// Tongenerator") and icon from its desktop entry, found through that id; so the id is where the
// application title belongs there. The window captions are left as they are.

/// The desktop entry's id, without ".desktop".
const char* velmoraDesktopId();

/// Tells the desktop which entry the program's windows belong to
/// (QGuiApplication::setDesktopFileName). UI thread, once the QApplication exists.
void applyDesktopIdentity();

#pragma once
// Handler types of the window toolkit.
//
// Every event is a std::function held in a public member named On...; it is called only when
// set, always on the UI thread and always through fireEvent (HandlerGuard.h), so an error raised
// by a handler ends that handler only. Sender is the control or form that raised the event.

#include <functional>

#include <Qt>

class QObject;

/// What the form does after OnClose returns.
enum TCloseAction {
    caNone,     // stay open
    caHide,     // hide the window (the default)
    caFree,     // destroy the window once the close has been answered
    caMinimize, // minimize the window
};

enum TMouseButton { mbLeft, mbRight, mbMiddle };

using TNotifyEvent = std::function<void(QObject* Sender)>;
using TCloseQueryEvent = std::function<void(QObject* Sender, bool& CanClose)>;
using TCloseEvent = std::function<void(QObject* Sender, TCloseAction& Action)>;
using TMouseEvent =
    std::function<void(QObject* Sender, TMouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(QObject* Sender, Qt::KeyboardModifiers Shift, int X, int Y)>;

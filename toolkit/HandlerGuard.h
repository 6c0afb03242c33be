#pragma once
// The one place where window handlers are called.
//
// A handler that raises an error ends there: the error is caught here and shown in an error box
// titled with the application title (see showMessageBox), and the program goes on. Nothing is
// allowed to escape into Qt's event dispatch, which is not built to carry exceptions.

#include <exception>
#include <string>
#include <utility>

/// Shows the message of an error that ended a handler (UI thread).
void reportHandlerError(const std::string& message);

/// Runs call() and catches whatever it raises; returns true when it ran to its end.
template <class Call> bool guardCall(Call&& call)
{
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        reportHandlerError(e.what());
    } catch (...) {
        reportHandlerError("Unknown error");
    }
    return false;
}

/// Calls handler(args...) through guardCall when the handler is set; returns true when it ran
/// to its end. The handler is copied first, so a handler that replaces or clears itself does
/// not destroy the running call.
template <class Handler, class... Args> bool fireEvent(const Handler& handler, Args&&... args)
{
    if (!handler)
        return false;
    Handler call = handler;
    return guardCall([&] { call(std::forward<Args>(args)...); });
}

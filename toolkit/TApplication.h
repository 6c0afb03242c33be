#pragma once
// The application object of the toolkit: its title, its main form and the message loop.
//
// All members are for the UI thread, except queueCall, which any thread may use.

#include <functional>
#include <string>

class QObject;
class TForm;

class TApplication {
public:
    /// The application's title; error boxes of failed handlers carry it as their caption.
    static std::string Title();
    static void setTitle(const std::string& title);

    /// The form whose close ends the message loop (see TForm::Close).
    static TForm* MainForm();
    static void setMainForm(TForm* form);

    /// Makes form the main form, shows it and runs the message loop until it closes; then
    /// frees the form (and with it every form it owns). Returns the loop's exit code.
    static int Run(TForm* mainForm);

    /// Ends the message loop that Run is running.
    static void Terminate();

    /// Runs call on target's thread (the UI thread for every window) at the next turn of its
    /// message loop, through the handler guard. Safe from any thread as long as target is
    /// not being destroyed at the same moment; a call still waiting when target is destroyed
    /// is dropped. Allocates, so it is not for real-time paths.
    static void queueCall(QObject* target, std::function<void()> call);
};

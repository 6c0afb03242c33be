#pragma once
// An action: one command that several controls can trigger, with one Enabled state for all.
//
// The controls bound to an action (TButton::setAction) show its Enabled state as their own and
// run Execute when clicked. Execute calls OnExecute only while the action is enabled. The owner
// (the form) destroys the action. UI thread only.

#include "toolkit/TEvents.h"

#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

class TAction : public QObject {
public:
    explicit TAction(QObject* owner);

    bool Enabled() const { return enabled_; }
    /// Sets the state and passes it on to every bound control.
    void setEnabled(bool enabled);

    std::string Caption() const { return caption_; }
    void setCaption(const std::string& caption) { caption_ = caption; }

    /// Runs OnExecute when the action is enabled and has a handler; true when it ran to its end.
    bool Execute();

    /// Binds control so that its enabled state follows this action (TButton does it itself).
    void addClient(QWidget* control);
    void removeClient(QWidget* control);

    TNotifyEvent OnExecute;

private:
    bool enabled_ = true;
    std::string caption_;
    std::vector<QPointer<QWidget>> clients_;
};

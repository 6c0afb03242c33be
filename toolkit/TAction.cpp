/*
 * Passes one enabled state to the bound controls and runs OnExecute through the handler guard. The
 * clients are QPointers, so a control destroyed while bound becomes null instead of dangling.
 */
#include "toolkit/TAction.h"

#include "toolkit/HandlerGuard.h"

#include <algorithm>

TAction::TAction(QObject* owner) : QObject(owner) {}

void TAction::setEnabled(bool enabled)
{
    enabled_ = enabled;
    // Dead entries go first, because the loop below uses each pointer unchecked.
    std::erase_if(clients_, [](const QPointer<QWidget>& c) { return c.isNull(); });
    for (const QPointer<QWidget>& client : clients_)
        client->setEnabled(enabled);
}

bool TAction::Execute()
{
    if (!enabled_)
        return false;
    return fireEvent(OnExecute, this);
}

void TAction::addClient(QWidget* control)
{
    if (control == nullptr)
        return;
    // Binding a control twice keeps one entry.
    if (std::find(clients_.begin(), clients_.end(), control) == clients_.end())
        clients_.emplace_back(control);
    control->setEnabled(enabled_);
}

void TAction::removeClient(QWidget* control)
{
    std::erase_if(clients_, [control](const QPointer<QWidget>& c) { return c.isNull() || c.data() == control; });
}

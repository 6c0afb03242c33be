/*
 * Shows a message through the installed hook or, without one, in a modal QMessageBox. Both public
 * functions share the one hook behind currentHook.
 */
#include "toolkit/MessageBox.h"

#include "toolkit/ToolkitFont.h"

#include <QApplication>
#include <QMessageBox>

namespace {

// The hook is built on first use, so it is ready even for calls made during static initialisation.
MessageBoxHook& currentHook()
{
    static MessageBoxHook hook;
    return hook;
}

QMessageBox::Icon toQtIcon(TMessageBoxIcon icon)
{
    switch (icon) {
    case mbiInformation:
        return QMessageBox::Information;
    case mbiWarning:
        return QMessageBox::Warning;
    case mbiError:
        return QMessageBox::Critical;
    case mbiNone:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

int showMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon)
{
    if (currentHook())
        return currentHook()(text, caption, icon);
    QMessageBox box(toQtIcon(icon), QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setFont(toolkitFont());
    box.exec();
    // OK is the only button, so closing the box another way gives the same result.
    return mrOk;
}

MessageBoxHook setMessageBoxHook(MessageBoxHook hook)
{
    MessageBoxHook previous = std::move(currentHook());
    currentHook() = std::move(hook);
    return previous;
}

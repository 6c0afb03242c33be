/*
 * Keeps the title and main form in function-local statics and runs Qt's message loop around that
 * form. Run shows it, blocks until the loop ends and then frees it.
 */
#include "toolkit/TApplication.h"

#include "toolkit/HandlerGuard.h"
#include "toolkit/TForm.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>

namespace {

std::string& titleText()
{
    static std::string title;
    return title;
}

QPointer<TForm>& mainFormRef()
{
    static QPointer<TForm> form;
    return form;
}

} // namespace

std::string TApplication::Title()
{
    // An empty title counts as unset and falls back to Qt's application name.
    if (titleText().empty() && QCoreApplication::instance() != nullptr)
        return QCoreApplication::applicationName().toStdString();
    return titleText();
}

void TApplication::setTitle(const std::string& title)
{
    titleText() = title;
}

TForm* TApplication::MainForm()
{
    return mainFormRef().data();
}

void TApplication::setMainForm(TForm* form)
{
    mainFormRef() = form;
}

int TApplication::Run(TForm* mainForm)
{
    // The main form decides when the program ends, not the last visible window.
    QApplication::setQuitOnLastWindowClosed(false);
    setMainForm(mainForm);
    mainForm->Show();
    const int code = QApplication::exec();
    // The form is read back through its QPointer, which is null if the form was destroyed during
    // the loop; mainForm would dangle.
    freeForm(MainForm());
    setMainForm(nullptr);
    return code;
}

void TApplication::Terminate()
{
    QCoreApplication::quit();
}

void TApplication::queueCall(QObject* target, std::function<void()> call)
{
    // The lambda owns the call, since it runs after queueCall has returned.
    QMetaObject::invokeMethod(
        target, [call = std::move(call)] { guardCall(call); }, Qt::QueuedConnection);
}

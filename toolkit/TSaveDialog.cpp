/*
 * Asks for a file name to save to, through a Qt dialog or through an installed hook, and stores
 * the answer. Execute picks the route: the hook's answer is checked for an existing folder there,
 * while runDialog leaves that check to PathCheckingDialog, which can refuse and stay open. The
 * hook is one static shared by all TSaveDialog objects.
 */
#include "toolkit/TSaveDialog.h"

#include "toolkit/MessageBox.h"
#include "toolkit/TApplication.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace {

TSaveDialog::ExecuteHook& currentHook()
{
    static TSaveDialog::ExecuteHook hook;
    return hook;
}

std::string missingFolderText(const std::string& fileName)
{
    return "Der Ordner \"" + QFileInfo(QString::fromStdString(fileName)).absolutePath().toStdString() +
           "\" existiert nicht.";
}

// Keeps the dialog open when the chosen file's folder does not exist.
class PathCheckingDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    bool pathMustExist = false;

protected:
    // Returning without calling the base accept leaves the dialog running, so the user can correct
    // the name after the warning.
    void accept() override
    {
        const QStringList files = selectedFiles();
        if (pathMustExist && !files.isEmpty() && !TSaveDialog::folderExists(files.first().toStdString())) {
            showMessageBox(missingFolderText(files.first().toStdString()), TApplication::Title(), mbiWarning);
            return;
        }
        QFileDialog::accept();
    }
};

} // namespace

TSaveDialog::TSaveDialog(QObject* owner) : QObject(owner) {}

TSaveDialog::ExecuteHook TSaveDialog::setExecuteHook(ExecuteHook hook)
{
    // The previous hook is handed back so that a caller can restore it later.
    ExecuteHook previous = std::move(currentHook());
    currentHook() = std::move(hook);
    return previous;
}

std::string TSaveDialog::toQtFilter(const std::string& filter)
{
    const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
    QStringList out;
    // Takes the parts two at a time, so a trailing description without patterns is dropped.
    // "Sound|*.wav;*.mp3" becomes "Sound (*.wav *.mp3)"; a description that already has a
    // parenthesis is kept as it is, and its patterns part is not used.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString& description = parts[i];
        // Qt reads the patterns from the parentheses of the description.
        if (description.contains(QLatin1Char('(')))
            out << description;
        else
            out << description + QLatin1String(" (") + patterns + QLatin1Char(')');
    }
    return out.join(QLatin1String(";;")).toStdString();
}

bool TSaveDialog::folderExists(const std::string& fileName)
{
    // Only the folder is looked up, not the file; a relative name is resolved against the current
    // directory.
    return QFileInfo(QString::fromStdString(fileName)).absoluteDir().exists();
}

bool TSaveDialog::Execute()
{
    std::optional<std::string> chosen;
    if (currentHook()) {
        chosen = currentHook()(*this);
        // A refused hook answer counts as a cancel, since there is no dialog to return to.
        if (chosen && (options_ & ofPathMustExist) && !folderExists(*chosen)) {
            showMessageBox(missingFolderText(*chosen), TApplication::Title(), mbiWarning);
            chosen.reset();
        }
    } else {
        chosen = runDialog();
    }
    // On a cancel fileName_ keeps its earlier value.
    if (!chosen)
        return false;
    fileName_ = *chosen;
    return true;
}

std::optional<std::string> TSaveDialog::runDialog() const
{
    PathCheckingDialog dialog(QApplication::activeWindow(), QString::fromStdString(title_),
                              QString::fromStdString(initialDir_), QString::fromStdString(toQtFilter(filter_)));
    dialog.pathMustExist = (options_ & ofPathMustExist) != 0;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The same dialog on every desktop, and one that checks the folder before it closes.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // Qt's option is the negative of ours: it is set when ofOverwritePrompt is absent.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, (options_ & ofOverwritePrompt) == 0);
    dialog.setSizeGripEnabled((options_ & ofEnableSizing) != 0);
    if (!fileName_.empty())
        dialog.selectFile(QString::fromStdString(fileName_));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

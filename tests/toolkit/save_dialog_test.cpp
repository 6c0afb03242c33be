/*
 * Checks the save dialog in two ways. Most tests answer Execute through a hook, so no window opens
 * and the rules for the returned name can be tested alone: a confirmed name is stored, a cancel
 * changes nothing, and a missing folder is refused if the options say so. The last two open the
 * real dialog and drive it from a timer callback that runs inside its message loop.
 */
#include "gui_support.h"
#include "toolkit_support.h"

#include "toolkit/TSaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace {

// Description and pattern alternate, separated by bars: this holds two pairs.
const char* const wavFilter = "WAV files (*.wav)|*.wav|All files (*.*)|*.*";

// Answers Execute in place of the dialog while it lives.
class DialogAnswer {
public:
    // An empty optional stands for a cancelled dialog. The hook holds a pointer to this object,
    // which is why copying is forbidden and the destructor has to put the previous hook back.
    explicit DialogAnswer(std::optional<std::string> answer)
    {
        previous_ = TSaveDialog::setExecuteHook([this, answer](const TSaveDialog& dialog) {
            seenInitialDir = dialog.InitialDir();
            return answer;
        });
    }
    ~DialogAnswer() { TSaveDialog::setExecuteHook(previous_); }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;

    std::string seenInitialDir;

private:
    TSaveDialog::ExecuteHook previous_;
};

} // namespace

// Pairs are joined by two semicolons, and semicolons within a pattern become spaces. The pattern
// is added in parentheses, as in "Sound (*.wav *.wave)", unless the description already shows it.
// A description without a pattern gives no filter.
TEST(TSaveDialog, FiltersAreTranslatedPairByPair)
{
    const std::pair<std::string, std::string> cases[] = {
        {wavFilter, "WAV files (*.wav);;All files (*.*)"},
        {"Sound|*.wav;*.wave", "Sound (*.wav *.wave)"},
        {"", ""},
        {"Lonely description", ""},
    };
    for (const auto& [filter, qt] : cases)
        EXPECT_EQ(TSaveDialog::toQtFilter(filter), qt) << filter;
}

TEST(TSaveDialog, AConfirmedNameBecomesFileName)
{
    // The folder exists on disk, so ofPathMustExist is met although the file itself does not
    // exist.
    QTemporaryDir dir;
    const std::string chosen = dir.filePath("capture.wav").toStdString();
    DialogAnswer answer(chosen);
    TSaveDialog dialog(nullptr);
    dialog.setInitialDir(dir.path().toStdString());
    dialog.setOptions(ofOverwritePrompt | ofHideReadOnly | ofPathMustExist | ofEnableSizing);
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), chosen);
    EXPECT_EQ(answer.seenInitialDir, dir.path().toStdString());
}

// The name set beforehand must survive a cancel.
TEST(TSaveDialog, ACancelLeavesFileNameAlone)
{
    DialogAnswer answer(std::nullopt);
    TSaveDialog dialog(nullptr);
    dialog.setFileName("old.wav");
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), "old.wav");
}

// The folder check also applies to a name that comes from the hook. A refusal gives false, leaves
// FileName empty and shows a box that names the folder.
TEST(TSaveDialog, ANameInAMissingFolderIsRefusedWhenThePathMustExist)
{
    QTemporaryDir dir;
    const std::string missing = dir.filePath("nowhere/capture.wav").toStdString();
    MessageBoxRecorder boxes;
    DialogAnswer answer(missing);
    TSaveDialog dialog(nullptr);
    dialog.setOptions(ofPathMustExist);
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), "");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_NE(boxes.boxes[0].text.find("nowhere"), std::string::npos);

    dialog.setOptions(0); // without the option the name is taken
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), missing);
}

TEST(TSaveDialog, TheRealDialogReturnsTheNameTheUserConfirms)
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath("take1.wav");
    TSaveDialog dialog(nullptr);
    dialog.setFilter(wavFilter);
    dialog.setInitialDir(dir.path().toStdString());
    dialog.setOptions(ofOverwritePrompt | ofPathMustExist);
    QString seenDirectory;
    // Set up before Execute, which blocks until the dialog is closed; the callback runs from the
    // dialog's own message loop.
    answerModalWindow([&](QWidget* modal) {
        auto* files = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(files, nullptr);
        seenDirectory = files->directory().absolutePath();
        files->selectFile(chosen);
        // QFileDialog declares accept() as protected while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(files)->accept();
    });
    EXPECT_TRUE(dialog.Execute());
    // Compared as QDir, so that a different spelling of the same path does not matter.
    EXPECT_EQ(QDir(seenDirectory), QDir(dir.path()));
    EXPECT_EQ(QString::fromStdString(dialog.FileName()), chosen);
}

TEST(TSaveDialog, TheRealDialogStaysOpenForAMissingFolder)
{
    QTemporaryDir dir;
    // Needed although a real dialog is shown: the refusal asks for a message box, which would
    // otherwise block inside the callback.
    MessageBoxRecorder boxes;
    TSaveDialog dialog(nullptr);
    dialog.setOptions(ofPathMustExist);
    dialog.setInitialDir(dir.path().toStdString());
    bool stillOpen = false;
    answerModalWindow([&](QWidget* modal) {
        auto* files = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(files, nullptr);
        files->selectFile(dir.filePath("nowhere/take1.wav"));
        static_cast<QDialog*>(files)->accept(); // refused: the folder does not exist
        // Read before reject(), which closes the dialog; without that call Execute would never
        // return.
        stillOpen = files->isVisible();
        files->reject();
    });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(boxes.boxes.size(), 1u);
}

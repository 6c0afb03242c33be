#pragma once
// The file-save dialog.
//
// Execute shows it modally and returns true when the user confirmed a file name, which is then
// in FileName (no extension is added). Filter uses pairs "description|patterns|..." with
// patterns separated by ";". With ofOverwritePrompt an existing file must be confirmed; with
// ofPathMustExist a name in a folder that does not exist is refused. Tests (and anything else
// that must not block on a modal dialog) install a hook that answers in its place.
// UI thread only.

#include <functional>
#include <optional>
#include <string>

#include <QObject>

enum TSaveDialogOption : unsigned {
    ofOverwritePrompt = 1, // ask before replacing an existing file
    ofHideReadOnly = 2,    // no read-only box (the dialog never shows one)
    ofPathMustExist = 4,   // the chosen file's folder must exist
    ofEnableSizing = 8,    // the dialog can be resized
};

class TSaveDialog : public QObject {
public:
    /// Answers Execute in place of the dialog: the chosen file name, or nothing for a cancel.
    using ExecuteHook = std::function<std::optional<std::string>(const TSaveDialog& dialog)>;

    explicit TSaveDialog(QObject* owner);

    std::string Filter() const { return filter_; }
    void setFilter(const std::string& filter) { filter_ = filter; }
    std::string InitialDir() const { return initialDir_; }
    void setInitialDir(const std::string& dir) { initialDir_ = dir; }
    std::string FileName() const { return fileName_; }
    void setFileName(const std::string& name) { fileName_ = name; }
    std::string Title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title; }
    unsigned Options() const { return options_; }
    void setOptions(unsigned options) { options_ = options; }

    /// Shows the dialog; true when a file name was confirmed.
    bool Execute();

    /// Installs hook (empty: the real dialog again) and returns the one it replaces.
    static ExecuteHook setExecuteHook(ExecuteHook hook);

    /// Filter in Qt's form: "WAV files (*.wav)|*.wav" becomes "WAV files (*.wav)".
    static std::string toQtFilter(const std::string& filter);

    /// True when the folder that would hold fileName exists.
    static bool folderExists(const std::string& fileName);

private:
    std::optional<std::string> runDialog() const;

    std::string filter_;
    std::string initialDir_;
    std::string fileName_;
    std::string title_;
    unsigned options_ = ofHideReadOnly | ofEnableSizing;
};

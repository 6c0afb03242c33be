#pragma once
// unaIniFile: settings storage on an ini file (IniText), read and written at each call.
//
// The storage keeps no cache and no open file: every read parses the file as it is on disk,
// every write reads it, changes one line and puts the whole text back through a temporary
// file in the same folder that is renamed over the old one, so the file on disk is always
// either the old or the new complete text. A file the storage creates is UTF-16LE and starts
// with the byte-order mark FF FE; an existing file keeps its encoding (an empty one becomes
// UTF-16LE).
//
// Where the settings live by default: beside the executable while they can be written there
// (the folder takes new files, or the file itself is writable), as a program run from its
// build or a portable folder expects; otherwise, as for a program installed in /usr/bin, in
// the user's configuration folder, $XDG_CONFIG_HOME/<exe>/<exe>.ini (by default
// ~/.config/velmora/velmora.ini), whose folder is made at the first write.
//
// Bad files never fail a read: a file that is missing, unreadable, not a regular file, larger
// than 16 MiB or full of junk reads as "no such key", so every read gives its default. A
// write that cannot be done (a missing file in a read-only folder, no such folder, a file
// that cannot be read back) leaves the file untouched and returns false; a writable file in
// a read-only folder is written in place.
//
// Threads: as unaIniAbstractStorage. Writes of all unaIniFile objects in the process are
// serialised by one process-wide mutex, so two writers never lose each other's change.

#include "core/unaIniAbstractStorage.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

class unaIniFile : public unaIniAbstractStorage {
public:
    /// File name that selects the per-user settings file: <config>/<exe>/<exe>.ini, where
    /// <config> is $XDG_CONFIG_HOME or ~/.config and <exe> the executable's name without extension.
    static constexpr std::string_view perUserFileName = "\x01";

    /// Longest value a read returns, in UTF-16 units; longer values are cut.
    static constexpr size_t maxValueUnits = 16383;

    /// fileName: the ini file; empty for the default file (the executable's path with the
    /// extension .ini). With checkFilePath, a name that holds no "/" is completed: perUserFileName
    /// to the per-user file, any other name to a file in the current folder; missing folders
    /// of the completed name are created. Then fileName's rules apply (setFileName), which
    /// creates the file with its byte-order mark when it does not exist.
    explicit unaIniFile(const std::string& fileName = {}, const std::string& section = "settings",
                        int32_t lockTimeout = 1000, bool checkFilePath = true);

    /// The full name of the ini file.
    std::string fileName() const;
    /// Trims blanks (characters up to the space) at both ends; an empty name becomes the
    /// default file; a file that does not exist is created holding FF FE (failure is ignored).
    void setFileName(const std::string& name);

    /// The default settings file (see the top of this file) for this program, from its
    /// executable (/proc/self/exe); ".ini" when the executable cannot be found.
    static std::string defaultFileName();
    /// The default settings file for the executable at exePath: exePath with its extension
    /// replaced by, or extended with, ".ini" when this process may write its settings there
    /// (the folder is writable, or the file is); else perUserFilePath(exePath).
    static std::string defaultFileNameFor(const std::string& exePath);
    /// The per-user settings file for perUserFileName.
    static std::string perUserFilePath();
    /// The per-user settings file of the executable at exePath.
    static std::string perUserFilePath(const std::string& exePath);

protected:
    std::string doGet(const std::string& key, const std::string& defValue) override;
    bool doSetValue(const std::string& key, const std::string& value) override;
    /// The file's text is not offered as a whole: returns the empty string.
    std::string doGetAsString() override;
    /// Does nothing.
    void doSetAsString(const std::string& value) override;
    std::string doGetSectionAsText(const std::string& sectionName) override;
    bool doSetSectionAsText(const std::string& sectionName, const std::string& value) override;

private:
    /// The file name, and whether it lies in the user's configuration folder (where a write
    /// makes the file's folder when it is missing).
    std::pair<std::string, bool> fileNameForWrite() const;

    mutable std::mutex f_fileNameMutex; // guards the two fields below, which writers read without the object lock
    std::string f_fileName;
    bool f_inConfigFolder = false;
};

// unaIniFile on real files in a temporary folder: creation, typed reads and writes, file-name
// rules, where the default file lives, encodings kept, and bad files and folders that must
// give defaults without harm. Permission cases run as an unprivileged user, since root
// ignores file permissions.

#include "core/unaIniFile.h"

#include "core/file_bytes_support.h"
#include "core/utf16_support.h"
#include "temp_dir_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs check in a child process, as the unprivileged user and group 65534 when unprivileged is
// set and the test runs as root, and returns what check returned: empty for success, else what
// went wrong.
std::string runInChild(const std::function<std::string()>& check, bool unprivileged)
{
    // The pipe carries the result text from the child, which writes to fds[1], to the parent,
    // which reads from fds[0].
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // The child gets a copy of the test's memory, so check can use captured variables. What it
    // changes there, including failures recorded by the test framework, does not reach the parent,
    // which is why results travel as text.
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        // The order matters: the supplementary groups and the group ids must go first, because a
        // process that has given up user 0 may no longer change them. Setting real, effective and
        // saved ids together leaves no way back. A process that is not root runs the check as it
        // is.
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            result = "could not become user 65534";
        else
            result = check();
        size_t done = 0;
        // write may take only part of the text, so the rest is offered again until everything is
        // sent or an error ends the loop.
        while (done < result.size()) {
            const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Ends the child at once. A normal return would go on running the parent's tests in the
        // child, and exit would run the handlers and flush the buffers copied from the parent.
        _exit(0);
    }
    // The parent must close its own writing end, or the read loop below would never see the end of
    // the data.
    close(fds[1]);
    std::string result;
    char buf[512];
    // The pipe is drained before waiting for the child. The other way round, a child whose text
    // fills the pipe would block in write while the parent waits for it to finish.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that was killed or crashed may have sent only part of its text, or none. Without
    // this check an empty text would pass for success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the unprivileged child did not finish: " + result;
    return result;
}

std::string runUnprivileged(const std::function<std::string()>& check)
{
    return runInChild(check, true);
}

// "" when got equals want, else a line saying what differs.
std::string differs(const std::string& what, const std::string& got, const std::string& want)
{
    return got == want ? std::string() : what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

class UnaIniFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string path(const std::string& name) const { return dir_.path(name); }

    // A storage on path(name), file name used as given.
    unaPtr<unaIniFile> open(const std::string& name, int32_t lockTimeout = 1000)
    {
        // Naming the section here lets the tests read and write keys without choosing one first.
        return unaMakePtr<unaIniFile>(path(name), "settings", lockTimeout, false);
    }

    TempDir dir_{"una_ini_file_test"};
};

// FF FE is the mark of little-endian UTF-16, so a file made this way takes its later text in that
// encoding. A missing key gives back whatever default the caller passed, true as well as false.
TEST_F(UnaIniFileTest, MissingFileIsCreatedHoldingOnlyTheByteOrderMark)
{
    auto ini = open("velmora.ini");
    EXPECT_EQ(ini->fileName(), path("velmora.ini"));
    EXPECT_EQ(readBytes(path("velmora.ini")), std::string("\xFF\xFE"));
    EXPECT_EQ(ini->get("wav_write.file.name", ""), "");
    EXPECT_FALSE(ini->get("wav_write.enabled", false));
    EXPECT_TRUE(ini->get("wav_write.enabled", true));
}

TEST_F(UnaIniFileTest, ValuesAreWrittenAtOnceAsUtf16Lines)
{
    auto ini = open("velmora.ini");
    ASSERT_TRUE(ini->setValue("wav_write.enabled", true));
    // True is stored as -1 and false as 0.
    EXPECT_EQ(readBytes(path("velmora.ini")), utf16le("[settings]\r\nwav_write.enabled=-1\r\n"));
    EXPECT_TRUE(ini->get("wav_write.enabled", false));

    ASSERT_TRUE(ini->setValue("wav_write.file.name", "/tmp/capture.wav"));
    // The key exists, so its line is changed where it stands, ahead of the file name that was
    // added after it.
    ASSERT_TRUE(ini->setValue("wav_write.enabled", false));
    EXPECT_EQ(readBytes(path("velmora.ini")),
              utf16le("[settings]\r\nwav_write.enabled=0\r\nwav_write.file.name=/tmp/capture.wav\r\n"));
    // A second storage on the same file sees it all.
    auto other = open("velmora.ini");
    EXPECT_EQ(other->get("wav_write.file.name", ""), "/tmp/capture.wav");
    EXPECT_FALSE(other->get("wav_write.enabled", true));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.root()), fs::directory_iterator()), 1);
}

// A boolean is true for any nonzero integer, not just the -1 that is written. Blanks around the
// number and one sign are accepted; trailing letters, hexadecimal, two signs or an empty value
// give the default. 2147483648 is one more than an int32_t holds and also gives the default
// instead of wrapping to a negative number.
TEST_F(UnaIniFileTest, BooleansAndIntegersReadAnyDecimalIntegerElseTheDefault)
{
    struct Case {
        const char* stored;
        bool withFalse; // read with default false
        bool withTrue;  // read with default true
        int32_t asInt;  // read with default 77
    } cases[] = {
        {"-1", true, true, -1},
        {"0", false, false, 0},
        {"1", true, true, 1},
        {" 7 ", true, true, 7},
        {"+0", false, false, 0},
        {"-0", false, false, 0},
        {"yes", false, true, 77},
        {"true", false, true, 77},
        {"", false, true, 77},
        {"1x", false, true, 77},
        {"0x1", false, true, 77},
        {"+-1", false, true, 77},
        {"2147483647", true, true, 2147483647},
        {"-2147483648", true, true, INT32_MIN},
        {"2147483648", false, true, 77},
    };
    std::string text = "[settings]\r\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "k" + std::to_string(i) + "=" + cases[i].stored + "\r\n";
    // Plain bytes without a mark, so this also shows that an 8-bit file is readable.
    writeBytes(path("b.ini"), text);
    auto ini = open("b.ini");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_EQ(ini->get(key, false), cases[i].withFalse) << "stored \"" << cases[i].stored << "\"";
        EXPECT_EQ(ini->get(key, true), cases[i].withTrue) << "stored \"" << cases[i].stored << "\"";
        // The type of the default selects the kind of read, so the cast asks for an integer while
        // the two lines above ask for a boolean.
        EXPECT_EQ(ini->get(key, int32_t(77)), cases[i].asInt) << "stored \"" << cases[i].stored << "\"";
    }
    ASSERT_TRUE(ini->setValue("n", int32_t(-42)));
    EXPECT_EQ(ini->get("n", int32_t(0)), -42);
    EXPECT_EQ(ini->get("n", ""), "-42");
}

// A key that is present but empty gives the empty text, and only a missing key gives the default.
// A stored 0 must not be mistaken for a missing value.
TEST_F(UnaIniFileTest, StoredZeroReadWithEmptyDefaultIsZero)
{
    writeBytes(path("z.ini"), utf16le("[settings]\r\nzero=0\r\nempty=\r\n"));
    auto ini = open("z.ini");
    EXPECT_EQ(ini->get("zero", ""), "0");
    EXPECT_EQ(ini->get("empty", "x"), "");
    EXPECT_EQ(ini->get("missing", ""), "");
    EXPECT_EQ(ini->get("missing", "def"), "def");
}

TEST_F(UnaIniFileTest, EmptySectionBecomesABlankAndEnterLeaveSwitchSections)
{
    auto ini = open("s.ini");
    EXPECT_EQ(ini->section(), "settings");
    // An empty name cannot be used as a section, so it turns into a single blank, and values can
    // be stored and read under that name.
    ASSERT_TRUE(ini->setSection(""));
    EXPECT_EQ(ini->section(), " ");
    ASSERT_TRUE(ini->setValue("k", "blank"));
    EXPECT_EQ(ini->get("k", ""), "blank");

    ASSERT_TRUE(ini->setSection("settings"));
    // Starts with other text to show that enter overwrites it with the section that was current.
    std::string saved = "junk";
    ASSERT_TRUE(ini->enter("other", saved));
    EXPECT_EQ(saved, "settings");
    EXPECT_EQ(ini->section(), "other");
    ASSERT_TRUE(ini->setValue("k", "in other"));
    // leave goes back to the saved section. The value stored in between stays in the other one, so
    // the same key is missing here.
    ini->leave(saved);
    EXPECT_EQ(ini->section(), "settings");
    EXPECT_EQ(ini->get("k", "none"), "none");

    // An empty name keeps the current section, and the saved name comes back empty. leave is still
    // needed, as enter also takes the lock.
    ASSERT_TRUE(ini->enter("", saved));
    EXPECT_EQ(saved, "");
    EXPECT_EQ(ini->section(), "settings");
    ini->leave(saved);
}

TEST_F(UnaIniFileTest, FileNameIsTrimmedAndCompleted)
{
    {
        // Leading blanks, a leading tab and trailing blanks are removed even when the last
        // argument is false.
        auto ini = unaMakePtr<unaIniFile>(" \t" + path("trim.ini") + "  ", "settings", 1000, false);
        EXPECT_EQ(ini->fileName(), path("trim.ini"));
        EXPECT_EQ(readBytes(path("trim.ini")), std::string("\xFF\xFE"));
    }
    {
        const std::string old = fs::current_path();
        fs::current_path(dir_.root());
        // A relative name is resolved against the working directory when the storage is made, so
        // the directory can be put back before the result is checked.
        auto ini = unaMakePtr<unaIniFile>("  rel.ini ", "settings", 1000, true);
        fs::current_path(old);
        EXPECT_EQ(ini->fileName(), path("rel.ini"));
        EXPECT_TRUE(fs::exists(path("rel.ini")));
    }
    {
        const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
        // The text is copied because setenv may invalidate the memory that getenv pointed to. The
        // old pointer is later only tested for null, to choose between restoring the variable and
        // removing it.
        const std::string saved = oldXdg ? oldXdg : "";
        setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
        // The special name stands for a folder and a file below the configuration folder, both
        // named after the executable. With true as the last argument they are made right away, as
        // the byte check below shows.
        auto ini = unaMakePtr<unaIniFile>(std::string(unaIniFile::perUserFileName), "settings", 1000, true);
        if (oldXdg)
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // On Linux this link points to the running program, so the expected name holds whatever
        // the test binary is called.
        const std::string exe = fs::read_symlink("/proc/self/exe").filename();
        EXPECT_EQ(ini->fileName(), path("config/" + exe + "/" + exe + ".ini"));
        EXPECT_EQ(readBytes(ini->fileName()), std::string("\xFF\xFE"));
    }
}

TEST_F(UnaIniFileTest, DefaultFileIsTheExecutablePathWithIniExtension)
{
    const std::string expected = fs::read_symlink("/proc/self/exe").string() + ".ini";
    EXPECT_EQ(unaIniFile::defaultFileName(), expected);
    // Remembered so that the test removes the file only when it did not exist before.
    const bool existed = fs::exists(expected);
    {
        // The inner block destroys the storage before the file is removed.
        auto ini = unaMakePtr<unaIniFile>("", "settings", 1000, true);
        EXPECT_EQ(ini->fileName(), expected);
        EXPECT_TRUE(fs::exists(expected));
    }
    if (!existed)
        fs::remove(expected);
}

TEST_F(UnaIniFileTest, DefaultFileIsBesideTheExecutableWhereItCanBeWrittenElseInTheUserConfigFolder)
{
    // Folders the unprivileged user may or may not write to; the executables need not exist.
    ASSERT_EQ(chmod(dir_.root().c_str(), 0755), 0);
    fs::create_directories(path("portable"));
    fs::create_directories(path("installed"));
    fs::create_directories(path("home"));
    // These files must be written before the folder loses its write permission a few lines below.
    writeBytes(path("installed/writable.ini"), "[settings]\r\n");
    writeBytes(path("installed/readonly.ini"), "[settings]\r\n");
    ASSERT_EQ(chmod(path("portable").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("installed/writable.ini").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("installed/readonly.ini").c_str(), 0444), 0);
    ASSERT_EQ(chmod(path("installed").c_str(), 0555), 0);
    ASSERT_EQ(chmod(path("home").c_str(), 0777), 0);
    const std::string home = path("home");
    const std::string xdg = path("home/xdg");
    // The ini name is the executable's with its extension, if it has one, replaced: readonly.bin
    // leads to readonly.ini. That file exists but cannot be written, so the choice falls to the
    // configuration folder, while writable.ini is used although its folder takes no new files. A
    // configuration path that is not absolute is passed over in favour of .config under the home
    // folder.
    struct Case {
        std::string exe;
        const char* xdgConfigHome; // nullptr: unset
        std::string expected;
    } cases[] = {
        {path("portable/velmora"), xdg.c_str(), path("portable/velmora.ini")},         // writable folder
        {path("installed/writable"), xdg.c_str(), path("installed/writable.ini")},     // writable file
        {path("installed/velmora"), xdg.c_str(), xdg + "/velmora/velmora.ini"},        // neither
        {path("installed/readonly.bin"), xdg.c_str(), xdg + "/readonly/readonly.ini"}, // a read-only file
        {"/usr/bin/velmora", xdg.c_str(), xdg + "/velmora/velmora.ini"},
        {"/usr/bin/velmora", nullptr, home + "/.config/velmora/velmora.ini"},
        {"/usr/bin/velmora", "relative/xdg", home + "/.config/velmora/velmora.ini"}, // to be ignored
    };
    const std::string failures = runUnprivileged([&] {
        std::string failed;
        // The environment is changed in the child process, so the tests that follow keep theirs.
        setenv("HOME", home.c_str(), 1);
        for (const Case& c : cases) {
            if (c.xdgConfigHome)
                setenv("XDG_CONFIG_HOME", c.xdgConfigHome, 1);
            else
                unsetenv("XDG_CONFIG_HOME");
            failed += differs(c.exe, unaIniFile::defaultFileNameFor(c.exe), c.expected);
        }

        // The per-user file: nothing is made before the first write, then the folder (private)
        // and the file holding the value.
        setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        auto ini =
            unaMakePtr<unaIniFile>(unaIniFile::defaultFileNameFor(path("installed/velmora")), "settings", 1000, false);
        // Not even the outer folder may exist at this point; choosing a name and opening the
        // storage leave no trace.
        failed += differs("made before the first write", fs::exists(xdg) ? "yes" : "no", "no");
        failed += differs("first write", ini->setValue("wav_write.file.name", "/tmp/a.wav") ? "ok" : "failed", "ok");
        failed += differs("value read back", ini->get("wav_write.file.name", ""), "/tmp/a.wav");
        struct stat st {};
        const bool made = stat((xdg + "/velmora").c_str(), &st) == 0;
        // Both modes are turned into decimal text, so a mismatch shows 448 for the wanted 0700.
        // When stat failed, the word missing is compared instead of the zeroed structure.
        failed += differs("folder mode", made ? std::to_string(st.st_mode & 0777) : "missing", std::to_string(0700));
        failed += differs("file", readBytes(xdg + "/velmora/velmora.ini"),
                          utf16le("[settings]\r\nwav_write.file.name=/tmp/a.wav\r\n"));
        return failed;
    });
    EXPECT_EQ(failures, "");
    // Gives the write permission back, since without it a user other than root could not delete
    // the files inside.
    ASSERT_EQ(chmod(path("installed").c_str(), 0755), 0);
}

// In a folder that takes no new file, a new version cannot be written beside the old one and
// renamed over it. An existing writable file must then be rewritten directly.
TEST_F(UnaIniFileTest, WritableFileInAReadOnlyFolderIsWrittenInPlace)
{
    ASSERT_EQ(chmod(dir_.root().c_str(), 0755), 0);
    fs::create_directories(path("ro"));
    writeBytes(path("ro/velmora.ini"), utf16le("[settings]\r\nwav_write.enabled=0\r\n"));
    ASSERT_EQ(chmod(path("ro/velmora.ini").c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat(path("ro/velmora.ini").c_str(), &before), 0);

    const std::string failures = runUnprivileged([&] {
        std::string failed;
        auto ini = open("ro/velmora.ini");
        failed += differs("write", ini->setValue("wav_write.enabled", true) ? "ok" : "failed", "ok");
        failed +=
            differs("longer text", ini->setValue("wav_write.file.name", "/tmp/capture.wav") ? "ok" : "failed", "ok");
        // Going from a long value to a short one needs the file cut to its new length, or the tail
        // of the old text would remain after the new one.
        failed += differs("shorter text", ini->setValue("wav_write.file.name", "x") ? "ok" : "failed", "ok");
        failed += differs("read back", ini->get("wav_write.enabled", false) ? "true" : "false", "true");
        // A missing file cannot be made there: the write fails and nothing appears.
        auto missing = open("ro/other.ini");
        failed += differs("missing file", missing->setValue("k", "v") ? "ok" : "failed", "failed");
        return failed;
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(readBytes(path("ro/velmora.ini")),
              utf16le("[settings]\r\nwav_write.enabled=-1\r\nwav_write.file.name=x\r\n"));
    struct stat after {};
    ASSERT_EQ(stat(path("ro/velmora.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, written in place
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    // A single entry shows that neither the refused file nor a temporary one was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("ro")), fs::directory_iterator()), 1);
    ASSERT_EQ(chmod(path("ro").c_str(), 0755), 0);
}

// This is the counterpart of the previous test: the file can be written and its folder takes no
// new file, but it is not a regular file on disk, so the direct rewrite must be refused.
TEST_F(UnaIniFileTest, KernelFileInAFolderThatTakesNoFileIsNotWrittenInPlace)
{
    // /proc/self/comm, the process's name, is writable by the process and reads like an ini
    // text once the name is "[settings]"; a write would rename the process.
    const std::string failures = runInChild(
        [] {
            std::string failed;
            // Linux keeps at most 15 characters of the name, and these 10 fit. The child process
            // is used so that the test program itself keeps its name.
            if (prctl(PR_SET_NAME, "[settings]") != 0)
                return std::string("prctl failed");
            auto ini = unaMakePtr<unaIniFile>("/proc/self/comm", "settings", 1000, false);
            failed += differs("read", ini->get("k", "none"), "none");
            failed += differs("write", ini->setValue("k", "v") ? "done" : "refused", "refused");
            // The kernel adds a newline when the name is read. The rest must be unchanged after
            // the refused write.
            failed += differs("name", readBytes("/proc/self/comm"), "[settings]\n");
            return failed;
        },
        false);
    EXPECT_EQ(failures, "");
}

TEST_F(UnaIniFileTest, EightBitFileKeepsItsBytesWhenAnUnchangedValueIsStoredAgain)
{
    // An old Latin-1 settings file, as the main window stores both settings back at exit.
    const std::string latin1 = "[settings]\r\nwav_write.file.name=/home/M\xFCller/mix.wav\r\nwav_write.enabled=0\r\n";
    writeBytes(path("latin1.ini"), latin1);
    auto ini = open("latin1.ini");
    const std::string name = ini->get("wav_write.file.name", "");
    // Values are handed out as UTF-8, so the single byte FC from the file becomes the two bytes C3
    // BC.
    EXPECT_EQ(name, "/home/M\xC3\xBCller/mix.wav");
    // Stores the UTF-8 form back. The file must still hold the one byte FC, neither the two-byte
    // form nor a file converted to UTF-16.
    ASSERT_TRUE(ini->setValue("wav_write.file.name", name));
    ASSERT_TRUE(ini->setValue("wav_write.enabled", ini->get("wav_write.enabled", false)));
    EXPECT_EQ(readBytes(path("latin1.ini")), latin1);
}

// Changing a value touches only the value: the UTF-8 mark, the comment, the bare line feeds and
// the blanks around the equals sign stay. A new key goes after the last key of its section, before
// the blank line that separates the next one.
TEST_F(UnaIniFileTest, ExistingFileKeepsItsEncodingCommentsAndMode)
{
    const std::string before = "\xEF\xBB\xBF; Velmora\n[settings]\nwav_write.enabled = 0\n\n[other]\nx=1\n";
    writeBytes(path("u.ini"), before);
    ASSERT_EQ(chmod(path("u.ini").c_str(), 0640), 0);
    auto ini = open("u.ini");
    ASSERT_TRUE(ini->setValue("wav_write.enabled", true));
    ASSERT_TRUE(ini->setValue("wav_write.file.name", "a.wav"));
    EXPECT_EQ(readBytes(path("u.ini")),
              "\xEF\xBB\xBF; Velmora\n[settings]\nwav_write.enabled = -1\nwav_write.file.name=a.wav\n\n[other]\nx=1\n");
    struct stat st {};
    ASSERT_EQ(stat(path("u.ini").c_str(), &st), 0);
    // If the text is replaced through a new file, that file must take over the old one's mode, or
    // it would get the default permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(UnaIniFileTest, ChangesByOthersAreSeenAtTheNextRead)
{
    auto ini = open("c.ini");
    EXPECT_EQ(ini->get("k", "none"), "none");
    // Written behind the storage's back, with section and key in other letter case. The next read
    // finds the new value, so the text is not served from an old copy, and names are matched
    // without regard to case.
    writeBytes(path("c.ini"), "[SETTINGS]\r\nK=changed\r\n");
    EXPECT_EQ(ini->get("k", "none"), "changed");
}

// Renaming a new file over the link would replace the link and leave the real file unchanged, so
// the write has to go to the link's target.
TEST_F(UnaIniFileTest, WritesGoThroughASymlinkAndKeepIt)
{
    writeBytes(path("real.ini"), "[settings]\nk=1\n");
    fs::create_symlink(path("real.ini"), path("link.ini"));
    auto ini = open("link.ini");
    ASSERT_TRUE(ini->setValue("k", "2"));
    EXPECT_TRUE(fs::is_symlink(path("link.ini")));
    EXPECT_EQ(readBytes(path("real.ini")), "[settings]\nk=2\n");
}

TEST_F(UnaIniFileTest, BadFilesGiveDefaultsWithoutHarm)
{
    std::string junk;
    for (int i = 0; i < 65536; ++i)
        junk.push_back(static_cast<char>((i * 2654435761u) >> 13));
    writeBytes(path("junk.ini"), junk);
    // The value is 1048576 characters long. The key after it shows that reading goes on correctly
    // past a value that is cut.
    const std::string megaLine = "[settings]\r\nbig=" + std::string(1 << 20, 'x') + "\r\nk=1\r\n";
    writeBytes(path("mega.ini"), megaLine);
    writeBytes(path("nosection.ini"), "[other]\r\nwav_write.enabled=-1\r\n");
    // The extra byte makes the length odd, so the last UTF-16 unit is incomplete. The key before
    // it must still be read.
    writeBytes(path("odd.ini"), utf16le("[settings]\r\nk=1\r\n") + "\x01");

    {
        auto ini = open("junk.ini");
        EXPECT_EQ(ini->get("wav_write.file.name", ""), "");
        EXPECT_FALSE(ini->get("wav_write.enabled", false));
        ASSERT_TRUE(ini->setValue("wav_write.enabled", true)); // appended; the junk is kept
        EXPECT_TRUE(ini->get("wav_write.enabled", false));
        // The first 65536 bytes must be the old content unchanged, as the section and its key are
        // added behind it.
        EXPECT_EQ(readBytes(path("junk.ini")).substr(0, junk.size()), junk);
    }
    {
        auto ini = open("mega.ini");
        EXPECT_EQ(ini->get("big", "").size(), unaIniFile::maxValueUnits); // cut like the system does
        EXPECT_EQ(ini->get("k", ""), "1");
        EXPECT_EQ(ini->get("missing", "d"), "d");
    }
    {
        auto ini = open("nosection.ini");
        EXPECT_FALSE(ini->get("wav_write.enabled", false));
    }
    {
        auto ini = open("odd.ini");
        EXPECT_EQ(ini->get("k", ""), "1");
    }
}

TEST_F(UnaIniFileTest, UnusableFilesAndFoldersGiveDefaultsAndWritesFailQuietly)
{
    writeBytes(path("plain"), "not a folder");
    fs::create_directory(path("dir.ini"));
    writeBytes(path("huge.ini"), "[settings]\nk=1\n");
    // 17 MiB, made by moving the end of the file, so hardly any disk space is used. The file
    // starts with a valid k=1, so getting the default for k shows that the size alone rules it
    // out.
    fs::resize_file(path("huge.ini"), 17u << 20); // padded with NULs, sparse
    ASSERT_EQ(mkfifo(path("fifo.ini").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool canRead; // the file exists and must be left as it is
    } cases[] = {
        {path("plain/settings.ini"), false},        // parent is a regular file: nothing can be created
        {"/proc/velmora-settings-test.ini", false}, // a folder where not even root creates files
        {"/proc/self/status", true},                // an existing file whose folder takes no new file
        {path("dir.ini"), false},                   // a folder in the file's place
        {path("huge.ini"), true},                   // too large to be a settings file
        {path("fifo.ini"), false},                  // a FIFO must not hang the reader
    };
    for (const Case& c : cases) {
        // Files under /proc are generated when they are read, so their size and time say nothing
        // about whether they were changed.
        const bool checkKept = c.canRead && c.name.rfind("/proc/", 0) != 0;
        const auto sizeBefore = checkKept ? fs::file_size(c.name) : 0;
        const auto timeBefore = checkKept ? fs::last_write_time(c.name) : fs::file_time_type();
        auto ini = unaMakePtr<unaIniFile>(c.name, "settings", 1000, false);
        EXPECT_EQ(ini->get("k", "default"), "default") << c.name;
        EXPECT_TRUE(ini->get("wav_write.enabled", true)) << c.name;
        EXPECT_FALSE(ini->setValue("wav_write.enabled", false)) << c.name;
        EXPECT_FALSE(ini->setSectionAsText("settings", "a=1")) << c.name;
        // The refused value is not kept in memory either: the read after the failed write still
        // gives the default.
        EXPECT_TRUE(ini->get("wav_write.enabled", true)) << c.name;
        if (checkKept) {
            EXPECT_EQ(fs::file_size(c.name), sizeBefore) << c.name;
            EXPECT_EQ(fs::last_write_time(c.name), timeBefore) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(path("plain/settings.ini")));
    EXPECT_FALSE(fs::exists("/proc/velmora-settings-test.ini"));
}

TEST_F(UnaIniFileTest, WholeStoreAndSectionText)
{
    auto ini = open("w.ini");
    EXPECT_EQ(ini->asString(), "");
    ini->setAsString("[x]\r\nk=v\r\n"); // not offered by a file store: no effect
    EXPECT_EQ(readBytes(path("w.ini")), std::string("\xFF\xFE"));

    // Replaces the whole section, so the later text c=3 removes both a and b. Read back, the
    // blanks around the equals sign are gone and each line ends with CR LF, even if the text given
    // had no line end.
    ASSERT_TRUE(ini->setSectionAsText("list", "a=1\r\nb = 2\r\n"));
    EXPECT_EQ(ini->getSectionAsText("LIST"), "a=1\r\nb=2\r\n");
    ASSERT_TRUE(ini->setSectionAsText("list", "c=3"));
    EXPECT_EQ(ini->getSectionAsText("list"), "c=3\r\n");
    EXPECT_EQ(ini->getSectionAsText("missing"), "");
}

TEST_F(UnaIniFileTest, ReadGivesEmptyTextWhenAnotherThreadHoldsTheLock)
{
    // The short timeout of 50 ms makes the calls below give up quickly while the other thread
    // keeps the lock.
    auto ini = open("l.ini", 50);
    ASSERT_TRUE(ini->setValue("k", "1"));
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        // The empty section name takes the lock without switching sections, so k is looked up in
        // the same place afterwards.
        ASSERT_TRUE(ini->enter("", 1000));
        held = true;
        while (!done)
            std::this_thread::yield();
        ini->leave();
    });
    // Waits until the lock is really held; otherwise the reads below could finish before the other
    // thread takes it.
    while (!held)
        std::this_thread::yield();
    // A read that cannot get the lock gives the empty text, not the default, so a caller can tell
    // it from a missing key only by passing a default that is not empty.
    EXPECT_EQ(ini->get("k", "default"), "");
    EXPECT_TRUE(ini->get("k", true)); // the default, since the text read was empty
    EXPECT_FALSE(ini->setSection("other"));
    done = true;
    holder.join();
    EXPECT_EQ(ini->get("k", "default"), "1");
}

// Setting a value reads the file, changes the text and writes it back. The two storages are
// separate objects, so these steps must exclude each other across objects, or one would write back
// a text without the other's latest key.
TEST_F(UnaIniFileTest, ConcurrentWritersLoseNoValue)
{
    auto a = open("t.ini");
    auto b = open("t.ini");
    constexpr int kWrites = 25;
    std::thread ta([&] {
        for (int i = 0; i < kWrites; ++i)
            a->setValue("a" + std::to_string(i), i);
    });
    std::thread tb([&] {
        for (int i = 0; i < kWrites; ++i) {
            b->setValue("b" + std::to_string(i), i);
            (void)b->get("a0", "");
        }
    });
    ta.join();
    tb.join();
    // Reading all 50 values through the first storage also shows that it sees what the second one
    // wrote.
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(a->get("a" + std::to_string(i), int32_t(-1)), i);
        EXPECT_EQ(a->get("b" + std::to_string(i), int32_t(-1)), i);
    }
}

} // namespace

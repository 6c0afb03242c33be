// How it works: a read opens the file, takes at most 16 MiB of it, parses it with IniText and
// looks the key up; nothing is kept. A write does the same under a process-wide mutex, changes
// the text in memory and, when the bytes differ, writes them to a mkstemp file beside the
// settings file (same mode and owner) which is synced and renamed over it. A crash or a full
// disk therefore leaves the old file in place, never a half-written one. Where the folder
// takes no new file but the file itself may be written (a settings file made writable in a
// read-only folder), the text is written over the file in place instead, which is not atomic
// but loses no setting.

#include "core/unaIniFile.h"

#include "core/IniText.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxFileBytes = 16u << 20; // a larger file is not a settings file

enum class ReadResult { ok, missing, failed };

std::string trimBlanks(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string executablePath()
{
    std::vector<char> buf(1024);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<size_t>(n));
            constexpr std::string_view deleted = " (deleted)"; // the binary was replaced meanwhile
            if (path.size() > deleted.size() && path.ends_with(deleted))
                path.resize(path.size() - deleted.size());
            return path;
        }
        if (buf.size() >= (1u << 16))
            return {};
        buf.resize(buf.size() * 2);
    }
}

// The path without the extension of its last component (a leading dot is no extension).
std::string withoutExtension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > nameStart)
        return path.substr(0, dot);
    return path;
}

std::string configHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') // relative values are to be ignored
        return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return std::string(home) + "/.config";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return std::string(found->pw_dir) + "/.config";
    return {};
}

std::string currentFolder()
{
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() >= (1u << 16))
            return {};
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Creates folder and its missing parents; failures are left to the file operations to notice.
void makeFolders(const std::string& folder, mode_t mode)
{
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/')
            (void)mkdir(folder.substr(0, pos).c_str(), mode);
    }
}

// Whether this process may keep its settings in path: its folder takes a new file (or the
// replacement of the old one), or the file itself can be written in place.
bool canKeepSettingsIn(const std::string& path)
{
    return faccessat(AT_FDCWD, folderOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ||
           faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

ReadResult readFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::missing : ReadResult::failed;
    ReadResult result = ReadResult::ok;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        result = ReadResult::failed;
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) { // size 0 files of /proc grow
                result = ReadResult::failed;
                break;
            }
            if (n == 0)
                break;
            bytes.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (result != ReadResult::ok)
        bytes.clear();
    return result;
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes bytes over the regular file at path, in place: the new text from the start, then the
// file cut to its length, then synced. Writing before cutting keeps more of the old text
// should the disk fill up half way. A file whose size is not oldSize, the length of the text
// read from it, is left alone: it changed meanwhile, or it is no file on disk (the kernel's
// files in /proc and /sys report other sizes, and take what is written as commands). False
// when nothing was written.
bool overwriteFile(const std::string& path, const std::string& bytes, size_t oldSize)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == oldSize;
    ok = ok && writeAll(fd, bytes) && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    return ok;
}

// Puts bytes in place of the file at path, all or nothing where the folder allows it (see the
// top of this file); oldSize is the length of the text read from it before.
bool replaceFile(const std::string& path, const std::string& bytes, size_t oldSize)
{
    std::string target = path;
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(target.c_str(), nullptr); // write through the link, keep it
        if (!resolved)
            return false;
        target = resolved;
        std::free(resolved);
    }
    if (stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        // Create it first so that it gets the mode the umask gives, which the new text keeps.
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
        if (fd >= 0)
            close(fd);
        if (stat(target.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISREG(st.st_mode))
        return false;

    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string tempName = "." + (name.size() <= 200 ? name : std::string("settings")) + ".XXXXXX";
    std::string temp = slash == std::string::npos ? tempName : joinPath(folderOf(target), tempName);
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return overwriteFile(target, bytes, oldSize);
    (void)fchmod(fd, st.st_mode & 07777);
    (void)fchown(fd, st.st_uid, st.st_gid); // only root can change the owner; fine either way
    bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        (void)unlink(temp.c_str());
    return ok;
}

// Text of at most maxUnits UTF-16 units from valid UTF-8, cut between characters.
std::string cutToUnits(std::string value, size_t maxUnits)
{
    size_t units = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        if ((b & 0xC0) == 0x80)
            continue; // continuation byte
        units += b >= 0xF0 ? 2 : 1;
        if (units > maxUnits) {
            value.resize(i);
            break;
        }
    }
    return value;
}

std::mutex& writeMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Reads the file at path, applies edit to its text and writes it back when its bytes changed;
// a missing file starts as a new text, in a folder made first when makeFolder is set.
template <typename Edit> bool editFile(const std::string& path, bool makeFolder, const Edit& edit)
{
    std::lock_guard<std::mutex> guard(writeMutex());
    std::string bytes;
    const ReadResult read = readFile(path, bytes);
    if (read == ReadResult::failed)
        return false; // never replace what could not be read
    if (read == ReadResult::missing && makeFolder)
        makeFolders(folderOf(path), 0700);
    IniText text = bytes.empty() ? IniText() : IniText::parse(bytes);
    if (!edit(text))
        return false;
    const std::string rendered = text.render();
    return rendered == bytes || replaceFile(path, rendered, bytes.size());
}

} // namespace

unaIniFile::unaIniFile(const std::string& fileName, const std::string& section, int32_t lockTimeout, bool checkFilePath)
    : unaIniAbstractStorage(section, lockTimeout)
{
    std::string name = fileName;
    if (checkFilePath && !name.empty()) {
        if (name == perUserFileName) {
            name = perUserFilePath();
            makeFolders(folderOf(name), 0700);
        } else {
            // Trimmed before completion: blanks in front would otherwise end up inside the path.
            name = trimBlanks(name);
            if (!name.empty() && name.find('/') == std::string::npos) {
                name = joinPath(currentFolder(), name);
                makeFolders(folderOf(name), 0777);
            }
        }
    }
    setFileName(name);
}

std::string unaIniFile::fileName() const
{
    std::lock_guard<std::mutex> guard(f_fileNameMutex);
    return f_fileName;
}

std::pair<std::string, bool> unaIniFile::fileNameForWrite() const
{
    std::lock_guard<std::mutex> guard(f_fileNameMutex);
    return {f_fileName, f_inConfigFolder};
}

void unaIniFile::setFileName(const std::string& name)
{
    std::string path = trimBlanks(name);
    if (path.empty())
        path = defaultFileName();
    const std::string configFolder = configHome();
    const bool inConfigFolder = !configFolder.empty() && path.starts_with(joinPath(configFolder, ""));
    {
        std::lock_guard<std::mutex> guard(f_fileNameMutex);
        f_fileName = path;
        f_inConfigFolder = inConfigFolder;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)writeAll(fd, std::string("\xFF\xFE"));
            close(fd);
        }
    }
}

std::string unaIniFile::defaultFileName()
{
    const std::string exe = executablePath();
    if (exe.empty())
        return ".ini";
    return defaultFileNameFor(exe);
}

std::string unaIniFile::defaultFileNameFor(const std::string& exePath)
{
    const std::string besideExe = withoutExtension(exePath) + ".ini";
    return canKeepSettingsIn(besideExe) ? besideExe : perUserFilePath(exePath);
}

std::string unaIniFile::perUserFilePath()
{
    return perUserFilePath(executablePath());
}

std::string unaIniFile::perUserFilePath(const std::string& exe)
{
    const size_t slash = exe.rfind('/');
    const std::string base = withoutExtension(slash == std::string::npos ? exe : exe.substr(slash + 1));
    std::string folder = configHome();
    if (folder.empty())
        folder = currentFolder();
    return joinPath(joinPath(folder, base), base + ".ini");
}

std::string unaIniFile::doGet(const std::string& key, const std::string& defValue)
{
    if (!acquire(false, lockTimeout()))
        return {};
    std::string result = defValue;
    std::string bytes;
    if (readFile(fileName(), bytes) == ReadResult::ok) {
        if (const auto value = IniText::parse(bytes).getValue(section(), key))
            result = cutToUnits(*value, maxValueUnits);
    }
    releaseWO();
    return result;
}

bool unaIniFile::doSetValue(const std::string& key, const std::string& value)
{
    const auto [path, inConfigFolder] = fileNameForWrite();
    const std::string sectionName = section();
    return editFile(path, inConfigFolder, [&](IniText& text) { return text.setValue(sectionName, key, value); });
}

std::string unaIniFile::doGetAsString()
{
    return {};
}

void unaIniFile::doSetAsString(const std::string&) {}

std::string unaIniFile::doGetSectionAsText(const std::string& sectionName)
{
    if (!acquire(false, lockTimeout()))
        return {};
    std::string result;
    std::string bytes;
    if (readFile(fileName(), bytes) == ReadResult::ok) {
        for (const IniText::Entry& entry : IniText::parse(bytes).sectionEntries(sectionName))
            result += entry.first + "=" + entry.second + "\r\n";
    }
    releaseWO();
    return result;
}

bool unaIniFile::doSetSectionAsText(const std::string& sectionName, const std::string& value)
{
    const auto [path, inConfigFolder] = fileNameForWrite();
    return editFile(path, inConfigFolder, [&](IniText& text) { return text.replaceSection(sectionName, value); });
}

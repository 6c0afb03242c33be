/*
 * Writes a render's bytes to a hidden temporary file and puts it under its final name only once
 * its contents have been checked. An open target holds both a writer and a temporary path. open
 * sets up the two, write needs the writer, and finish gives up both, by a rename on success and
 * through abandon on failure. The byte count kept by write is what finish later measures the file
 * against.
 */
#include "tools/render/RenderTarget.h"

#include "audio/unaWaveFormat.h"
#include "tools/render/RenderOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t openTimeoutMs = 10002;
constexpr int32_t closeTimeoutMs = 10012;
constexpr uint32_t headerBytes = 44;

// "a/b.wav" gives "a" and "b.wav" gives ".". For "/b.wav" the root is returned explicitly, because
// cutting at position 0 would leave an empty string.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t readLE32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

RenderTarget::~RenderTarget()
{
    abandon();
}

bool RenderTarget::open(const std::string& path, std::string& error)
{
    abandon();
    m_path = path;
    const std::string base = baseNameOf(path);
    // A path ending in a slash, such as "out/", leaves an empty base name and is refused here too.
    if (base.empty() || base == "." || base == "..") {
        error = "cannot write " + path + ": not a file name";
        return false;
    }
    // Renaming a file onto a folder fails, and that would show only after the whole render, so it
    // is checked up front. A stat that fails is no error here: the target normally does not exist
    // yet.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot write " + path + ": it is a folder";
        return false;
    }

    // A fresh name beside the target; O_EXCL never reuses or follows an existing file. The
    // mode leaves the permissions to the umask, as for any new file.
    const std::string prefix = (path.find('/') == std::string::npos ? std::string() : folderOf(path) + "/") + "." +
                               base + "." + std::to_string(getpid()) + "-";
    int fd = -1;
    int lastErrno = 0;
    // For "out/a.wav" in process 123 the first try is "out/.a.wav.123-0.part". A name already in
    // use moves on to the next number; any other error would recur with every name, so it ends the
    // loop.
    for (int n = 0; n < 1000 && fd < 0; ++n) {
        m_tempPath = prefix + std::to_string(n) + ".part";
        fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Copied at once, since later library calls may change errno before the message is built.
        lastErrno = errno;
        if (fd < 0 && lastErrno != EEXIST)
            break;
    }
    if (fd < 0) {
        // No file of ours exists under this name, so abandon must not find a path to unlink.
        m_tempPath.clear();
        error = "cannot write " + path + ": " + std::strerror(lastErrno);
        return false;
    }
    ::close(fd);

    WAVEFORMATEX format{};
    fillPCMFormat(format, render::sampleRateHz, 16, 1);
    m_writer.reset(unaCreate<unaRiffStream>(m_tempPath, format, WAVE_FORMAT_PCM));
    // The writer's own thread appends the queued writes to the file while the render goes on.
    if (m_writer->status() != unaRiffStream::statusReady ||
        m_writer->open(false, openTimeoutMs, 0, true) != MMSYSERR_NOERROR) {
        abandon();
        error = "cannot write " + path + ": the WAV writer could not open the file";
        return false;
    }
    m_dataBytes = 0;
    return true;
}

bool RenderTarget::write(const void* data, uint32_t sizeBytes, std::string& error)
{
    if (!m_writer) {
        error = "cannot write " + m_path + ": not open";
        return false;
    }
    // Anything but the full size counts as refused, and the same bytes are then offered once more
    // after the flush.
    if (m_writer->write(data, sizeBytes) != sizeBytes) {
        // The queue is full: the disk is slower than the render. Append what waits, here.
        m_writer->flush(true);
        if (m_writer->write(data, sizeBytes) != sizeBytes) {
            error = "cannot write " + m_path + ": the WAV writer refused the data";
            return false;
        }
    }
    // Counts accepted bytes only; finish compares this total with the writer's own count and with
    // the file.
    m_dataBytes += sizeBytes;
    return true;
}

bool RenderTarget::finish(std::string& error)
{
    if (!m_writer) {
        error = "cannot write " + m_path + ": not open";
        return false;
    }
    // Closing has to come before the checks below, which read the finished file from disk, and the
    // stream size has to be read before the writer is released.
    const MMRESULT closed = m_writer->close(closeTimeoutMs);
    const uint64_t written = m_writer->streamSize();
    m_writer.reset();

    // The file must hold the header with both sizes patched and every data byte.
    bool complete = closed == MMSYSERR_NOERROR && written == m_dataBytes;
    // With one chunk of 1764 data bytes the file must be 1808 bytes long, with 1800 in the size
    // field at offset 4 and 1764 in the one at offset 40.
    if (complete) {
        unsigned char header[headerBytes] = {};
        struct stat st {};
        std::FILE* file = std::fopen(m_tempPath.c_str(), "rb");
        complete = file != nullptr && std::fread(header, 1, headerBytes, file) == headerBytes &&
                   stat(m_tempPath.c_str(), &st) == 0 && uint64_t(st.st_size) == headerBytes + m_dataBytes &&
                   readLE32(header + 4) == headerBytes - 8 + m_dataBytes && readLE32(header + 40) == m_dataBytes;
        if (file != nullptr)
            std::fclose(file);
    }
    if (!complete) {
        abandon();
        error = "cannot write " + m_path + ": the file could not be completed (is the disk full?)";
        return false;
    }
    if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) {
        // Saved before abandon, whose unlink may overwrite errno.
        const int renameErrno = errno;
        abandon();
        error = "cannot write " + m_path + ": " + std::strerror(renameErrno);
        return false;
    }
    // The file now belongs to the target name; an empty path keeps a later abandon or the
    // destructor from unlinking anything.
    m_tempPath.clear();
    return true;
}

// Can be called in any state and more than once: without a writer and a temporary path it does
// nothing.
void RenderTarget::abandon()
{
    m_writer.reset(); // closes the writer, so nothing writes to the file any more
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

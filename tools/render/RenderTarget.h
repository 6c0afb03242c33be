#pragma once
// RenderTarget: the WAV file a render writes, which appears under its name only when complete.
//
// open makes a new, empty temporary file beside the target (same folder, so the final rename
// stays within one file system), named ".<name>.<pid>-<n>.part", and opens a WAV writer
// (unaRiffStream, 44100 Hz 16-bit mono PCM) on it. write hands the bytes to the writer, whose
// own thread appends them to the file while the render goes on; should its queue (a minute of
// audio) be full, the waiting writes are appended on the caller's thread first. finish closes
// the writer (which appends whatever still waits and patches the two size fields), checks that
// the file holds exactly the header and every byte written, and renames it to the target,
// replacing an older file of that name. abandon, the destructor of an unfinished target and
// any failure remove the temporary file, so a broken or interrupted render leaves nothing
// behind.
//
// Single-threaded.

#include "audio/unaRiffStream.h"
#include "core/unaObject.h"

#include <cstdint>
#include <string>

class RenderTarget {
public:
    RenderTarget() = default;
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    /// Creates the temporary file and opens the writer. False with a one-line reason in error
    /// (e.g. "cannot write /x/y.wav: No such file or directory").
    bool open(const std::string& path, std::string& error);
    /// Appends bytes to the data; false with a reason when the writer does not take them. A
    /// failure of the disk shows at finish.
    bool write(const void* data, uint32_t sizeBytes, std::string& error);
    /// Completes the file and renames it to the target; false with a reason (the temporary
    /// file is removed then).
    bool finish(std::string& error);
    /// Drops the render: closes the writer and removes the temporary file.
    void abandon();

    const std::string& path() const { return m_path; }
    const std::string& temporaryPath() const { return m_tempPath; }
    /// Data bytes written so far.
    uint64_t dataBytes() const { return m_dataBytes; }

private:
    std::string m_path;
    std::string m_tempPath;
    unaPtr<unaRiffStream> m_writer;
    uint64_t m_dataBytes = 0;
};

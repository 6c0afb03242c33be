// The stderr filter that keeps the sound libraries' messages off the terminal: which lines it
// drops, and, in a child process of its own, that the program's lines still come through whole and
// in order, also the last one before exit and during a flood of the libraries' lines.

#include "platform/waveout/SoundLibraryStderr.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace platform;

namespace {

bool isLibraryLine(const std::string& line)
{
    return isSoundLibraryMessage(line.data(), line.size());
}

TEST(SoundLibraryStderr, TellsTheLibrariesLinesFromTheProgramsOwn)
{
    struct Case {
        const char* line;
        bool library;
    } cases[] = {
        {"ALSA lib pcm.c:8545:(snd_pcm_recover) underrun occurred", true},
        {"Expression 'ret' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 1736", true},
        {"PaAlsaStream_WaitForFrames: poll timed out", true},
        {"Cannot connect to server socket err = No such file or directory", true},
        {"JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", true},
        {"jack server is not running or cannot be started", true},
        {"[E][00012.345678] pw.conf      | [          conf.c:  555 load_spa_handle()] no plugin", true},
        {"wave_out_device_tone: the tone did not finish within 30 s", false},
        {"Error while opening waveOut device: ", false},
        {"QWidget::repaint: Recursive repaint detected", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isLibraryLine(c.line), c.library) << c.line;
}

/// Runs body in a child process whose stderr is a pipe; returns what came out of that pipe.
template <typename Body> std::string stderrOfChild(Body body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        body();
        std::exit(0); // runs the filter's drain
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "[child failed]";
    return out;
}

TEST(SoundLibraryStderr, OnlyTheProgramsLinesReachStderrAndTheLastOneBeforeExitToo)
{
    const std::string out = stderrOfChild([] {
        if (!installSoundLibraryStderrFilter())
            std::_Exit(3);
        std::fprintf(stderr, "ALSA lib pcm.c:8545:(snd_pcm_recover) underrun occurred\n");
        std::fprintf(stderr, "first line of ours\n");
        std::fprintf(stderr, "Expression 'err' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 3355\n");
        std::fprintf(stderr, "Cannot connect to server request channel\n");
        std::fprintf(stderr, "second line");
        std::fprintf(stderr, " of ours\n");
        std::fprintf(stderr, "last words without a newline");
    });
    EXPECT_EQ(out, "first line of ours\nsecond line of ours\nlast words without a newline");
}

TEST(SoundLibraryStderr, AFloodOfTheLibrariesLinesIsDroppedAndTheProgramGoesOn)
{
    const std::string out = stderrOfChild([] {
        if (!installSoundLibraryStderrFilter())
            std::_Exit(3);
        for (int i = 0; i < 5000; ++i)
            std::fprintf(stderr, "Expression 'alsa_snd_pcm_poll_descriptors_revents' failed in 'x.c', line: %d\n", i);
        std::fprintf(stderr, "still here\n");
        if (droppedSoundLibraryLines() > 5000)
            std::_Exit(4);
    });
    EXPECT_EQ(out, "still here\n");
}

} // namespace

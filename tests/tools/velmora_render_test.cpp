// The velmora-render program itself, run as a child process: exit codes, the one-line
// messages, --help, and that a failed or interrupted render leaves no file behind.

#include "render_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the built program as a child process and checks its exit code, its output and the files it
// leaves. start spawns it with stdout and stderr sent to files, and finish waits for it and reads
// those files into a ToolRun. runProgram joins the two for runs that end by themselves, while the
// interrupt test calls them separately to send a signal in between. Rendered files go to a
// different TempDir than the logs, so listing it shows just what the program left.
extern char** environ;

using namespace rendertest;

namespace {

/// The program beside the tests in the build tree: <build>/tools/velmora-render.
std::string programPath()
{
    std::error_code ec;
    // With an error code passed, a failed read does not throw but gives an empty path; the result
    // is then the relative tools/velmora-render, which the check in SetUp tests like any other.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "tools" / "velmora-render").string();
}

// A pid of -1 marks a child that never started; finish then skips the wait.
struct Child {
    pid_t pid = -1;
};

/// Starts the program with args; stdout and stderr go to files in logs.
Child start(const TempDir& logs, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {programPath()};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change or go away before
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    // The argument list has no count; the null pointer marks its end.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string outPath = logs.path("stdout");
    const std::string errPath = logs.path("stderr");
    // The child opens both files itself as descriptors 1 and 2, so the parent has nothing to
    // close.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child child;
    // posix_spawn returns the error number itself, and the pid is unspecified after a failure,
    // hence the reset to -1.
    if (posix_spawn(&child.pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Reads the logs only after the wait, when the child has written all it will. The logs folder must
// still exist at that point.
ToolRun finish(const TempDir& logs, Child child)
{
    ToolRun run;
    int status = 0;
    // The check on pid matters because waitpid(-1) would wait for any child at all. A child killed
    // by a signal gets 128 plus the signal number, as in a shell: SIGINT gives 130.
    if (child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto out = readBytes(logs.path("stdout"));
    const auto err = readBytes(logs.path("stderr"));
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
}

ToolRun runProgram(const std::vector<std::string>& args)
{
    // Must outlive finish, which reads the two log files from it.
    TempDir logs;
    return finish(logs, start(logs, args));
}

class RenderProgram : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so a missing program gives one clear message
    // instead of a failure for each run.
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(programPath()))
            << programPath() << " is missing: build the velmora-render target first";
    }
};

} // namespace

TEST_F(RenderProgram, BadInputPrintsOneLineAndExitsWithTwo)
{
    TempDir dir;
    const std::string out = dir.path("a.wav");
    const std::string notAFolder = dir.path("plain.txt");
    {
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // child sees it.
        std::ofstream(notAFolder) << "x";
    }
    // Each case pairs the arguments with a piece of the expected message. Two of them use
    // something of the wrong kind as the target: a plain file as a parent folder, and a folder as
    // the output file.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--out", out, "--chunks", "2", "--channel", "wave=sine,colour=red"}, "unknown key \"colour\""},
        {{"--out", out, "--chunks", "2", "--channel", "amp=61"}, "amp=61 is out of range"},
        {{"--out", out, "--chunks", "2", "--channel", "freq=5"}, "freq=5 is out of range"},
        {{"--chunks", "2", "--channel", "wave=sine"}, "missing --out FILE.wav"},
        {{"--chunks", "2", "--channel", "wave=sine", "--out"}, "--out needs a file name"},
        {{"--out", out, "--channel", "wave=sine"}, "missing length"},
        {{"--out", out, "--chunks", "2"}, "no channel"},
        {{"--out", dir.path("no/such/folder.wav"), "--chunks", "2", "--channel", "wave=sine"},
         "cannot write " + dir.path("no/such/folder.wav") + ": No such file or directory"},
        {{"--out", notAFolder + "/x.wav", "--chunks", "2", "--channel", "wave=sine"}, "Not a directory"},
        {{"--out", dir.root(), "--chunks", "2", "--channel", "wave=sine"}, "it is a folder"},
    };
    for (const auto& [args, message] : cases) {
        const ToolRun run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2) << message;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(run.err.rfind("velmora-render: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain.txt"}) << "nothing written";
}

TEST_F(RenderProgram, HelpPrintsUsage)
{
    const ToolRun run = runProgram({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind(
                  "Usage: velmora-render --out FILE.wav (--seconds S | --chunks N) [--seed N] --channel SETTINGS", 0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("wave=sine|triangle|square|noise"), std::string::npos);
}

TEST_F(RenderProgram, RendersAndReportsOnStandardError)
{
    TempDir dir;
    const ToolRun run = runProgram(
        {"--out", dir.path("ok.wav"), "--seconds", "0.1", "--seed", "9", "--channel", "wave=triangle,step=900,amp=60"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "velmora-render: seed 9\n"
                       "velmora-render: channel 1: triangle 11025 Hz (step 900), amplitude 100% (60 of 60), phase 0, "
                       "distort off, wobble off, walk off\n"
                       "velmora-render: wrote " +
                           dir.path("ok.wav") + " (4410 samples, 0.10 s)\n");
    // 44 bytes of header, then 4410 samples of two bytes: 8820 bytes, or five blocks of 1764.
    EXPECT_EQ(readBytes(dir.path("ok.wav")).size(), 44u + 5 * 1764u);
    // A finished render leaves no temporary file beside the result.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ok.wav"});
}

TEST_F(RenderProgram, InterruptRemovesTheUnfinishedFile)
{
    TempDir dir;
    // The logs need their own folder: in dir they would end the wait for the temporary file at
    // once.
    TempDir logs;
    // Hours of eight channels: far longer than the test waits.
    std::vector<std::string> args = {"--out", dir.path("long.wav"), "--seconds", "20000", "--seed", "1"};
    for (int i = 0; i < 8; ++i)
        args.insert(args.end(), {"--channel", "wave=sine,step=" + std::to_string(100 + i)});
    Child child = start(logs, args);
    ASSERT_GT(child.pid, 0);
    // Wait for the temporary file to appear, then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline keeps a program that never creates its file from hanging the test; the
    // assertion after the loop tells the two endings apart.
    while (dir.entries().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(dir.entries().empty());
    // The name is read before the signal, because the file should be gone afterwards.
    const std::string temporary = dir.entries().front();
    EXPECT_EQ(temporary.rfind(".long.wav.", 0), 0u) << temporary;
    EXPECT_EQ(temporary.substr(temporary.size() - 5), ".part");
    kill(child.pid, SIGINT);
    const ToolRun run = finish(logs, child);
    // A child simply killed by SIGINT would also give 130 through finish, so the message checked
    // next is what shows that the program handled the signal itself.
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_NE(run.err.find("velmora-render: interrupted; no file written"), std::string::npos) << run.err;
    // The streamed part is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
}

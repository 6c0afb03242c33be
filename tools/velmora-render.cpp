// velmora-render: renders tone channels into a WAV file through the program's own synthesis and
// mixer, without a window or a sound device. See --help, or tools/render/RenderOptions.h.
//
// Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the render after the chunks in hand; the unfinished
// file is removed and the exit code is 130. A second signal ends the program at once.

#include "tools/render/RenderTool.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_cancel{false};

extern "C" void onStopSignal(int)
{
    g_cancel.store(true, std::memory_order_relaxed);
}

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND; // the second signal takes its default course
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    catchStopSignals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return render::runRenderTool(args, stdout, stderr, &g_cancel);
}

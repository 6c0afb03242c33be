#pragma once
// RenderTool: the whole of velmora-render behind main: options, seed, render loop, progress.
//
// runRenderTool parses the arguments, seeds the process-wide generator (--seed, or a seed from
// the clock, which it prints), prints every channel's effective settings, renders the chunks
// through a RenderSession into a RenderTarget and completes the file. All messages go to err,
// each prefixed "velmora-render: "; a bad input is one line and exit code 2. When err is a
// terminal and the render covers more than a few seconds of audio, a progress bar is drawn on
// err. The chunks are rendered in batches of up to two seconds (RenderSession::renderChunks);
// cancel, when given, is polled before every batch (a signal handler sets it); a cancelled
// render removes its temporary file and returns interruptedExitCode.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace render {

constexpr int okExitCode = 0;
constexpr int writeFailedExitCode = 1;
constexpr int interruptedExitCode = 130;
/// Renders of more audio than this get a progress bar (on a terminal).
constexpr double progressBarMinSeconds = 5.0;

/// Runs the program on args (without the program name); returns its exit code. --help prints
/// the usage to out.
int runRenderTool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                  const std::atomic<bool>* cancel = nullptr);

/// A seed from the clock, different from run to run.
uint64_t clockSeed();

} // namespace render

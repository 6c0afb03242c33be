#pragma once
// Keeps the sound libraries' own messages off the terminal for the life of the process.
//
// PortAudio, ALSA, JACK and PipeWire print to stderr whenever something goes wrong below them: a
// few lines when a device is probed, and without end when a sound server dies under a running
// stream (PortAudio's ALSA thread prints a line per failed call, thousands a second). None of it
// is ours to show, and none of it goes through a hook we could set: PortAudio prints with fprintf.
//
// How it works: once installed, fd 2 is a pipe. A thread of ours reads it line by line, drops the
// lines that start the way these libraries' messages start, and passes every other line on to the
// original stderr unchanged, so the program's own messages still appear. During a flood of the
// libraries' lines the thread reads slowly, so that the flooding thread waits in its writes
// instead of spinning. At exit what is left in the pipe is passed on before the process ends.

#include <cstdint>

namespace platform {

/// Installs the filter (first call only; later calls do nothing). False when it could not be set
/// up: stderr then stays as it was. Any thread.
bool installSoundLibraryStderrFilter();

/// True when line (without its newline) is one of the sound libraries' own messages.
bool isSoundLibraryMessage(const char* line, uint64_t length);

/// Lines dropped so far.
uint64_t droppedSoundLibraryLines();

} // namespace platform

#pragma once
// Periodic timer events, the stand-in for the multimedia timer service.
//
// timeSetEvent starts an event that calls proc(timerId, user) every periodMs milliseconds.
// The ticks of one event arrive one after another on one thread of the service (its own,
// raised as an audio thread, see AudioThreadPriority.h), never on the caller's thread. They
// are paced from absolute deadlines on the monotonic clock, so the period does not drift; a
// tick that comes late is not made up by a burst: deadlines that have already passed are
// skipped.
//
// timeKillEvent stops an event; once it returns, no call of that event's proc runs or starts,
// except that a proc which kills its own event finishes its current call. The resolution
// requests (timeBeginPeriod/timeEndPeriod) are kept as bookkeeping only: the service always
// works at its best accuracy. All functions are thread-safe and may be called from a proc.

#include "platform/MMSystem.h"

#include <cstdint>

namespace platform {

/// Refusal of a resolution request outside the service's capabilities.
constexpr MMRESULT TIMERR_NOCANDO = 97;

/// Smallest and largest period the service supports, in ms.
constexpr uint32_t timerPeriodMinMs = 1;
constexpr uint32_t timerPeriodMaxMs = 1000000;

/// Called on the service's thread for every tick of an event.
using TimerProc = void (*)(uint32_t timerId, void* user);

/// Starts a periodic event; the first tick comes periodMs after the call. resolutionMs is
/// accepted for compatibility (0 asks for the greatest accuracy, which is always given).
/// Returns the event's identifier, never 0; 0 when the event is refused (period outside
/// timerPeriodMinMs..timerPeriodMaxMs, no proc, no thread available).
uint32_t timeSetEvent(uint32_t periodMs, uint32_t resolutionMs, TimerProc proc, void* user);

/// Stops an event, waiting for a tick in progress unless called from that tick's proc.
/// MMSYSERR_NOERROR, or MMSYSERR_INVALPARAM for an unknown identifier (0 included).
MMRESULT timeKillEvent(uint32_t timerId);

/// Fills caps with the supported periods. MMSYSERR_NOERROR, or TIMERR_NOCANDO when caps is
/// null or size is smaller than TIMECAPS.
MMRESULT timeGetDevCaps(TIMECAPS* caps, uint32_t size);

/// Records a request for a timer resolution of periodMs; TIMERR_NOCANDO outside the
/// supported periods. Every successful call is matched by one timeEndPeriod with the same value.
MMRESULT timeBeginPeriod(uint32_t periodMs);

/// Withdraws one request made with timeBeginPeriod(periodMs); TIMERR_NOCANDO when there is none.
MMRESULT timeEndPeriod(uint32_t periodMs);

/// Number of requests for periodMs currently outstanding.
uint32_t timePeriodRequests(uint32_t periodMs);

} // namespace platform

// Real-time scheduling for a thread that feeds a sound stream, so that busy
// processes cannot keep it from answering the server in time: asked of
// RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus) where it runs, else
// of the kernel directly when RLIMIT_RTPRIO or CAP_SYS_NICE allows it, else the
// thread keeps its ordinary scheduling.
#pragma once

#include <cstdint>

namespace kw::linux_platform {

// Round-robin at this real-time priority (RealtimeKit's maximum when lower): one
// below the sound server's own default, so the server, which our data waits on,
// goes first.
constexpr int kRealtimePriority = 4;
// Processor time a real-time thread of ours may use without blocking before the
// kernel stops it (RLIMIT_RTTIME, which RealtimeKit requires to be set; lowered to
// its RTTimeUSecMax when that is less). An audio thread blocks every few ms.
constexpr uint64_t kRealtimeBudgetUsec = 200000;
// How long the thread waits for each of RealtimeKit's answers; it answers within
// a millisecond, and a missing bus or service fails at once.
constexpr int kRealtimeKitTimeoutMs = 500;
// The niceness of a thread made high-priority: a sound server's own.
constexpr int kHighPriorityNice = -11;

// Makes the calling thread real-time, once: later calls on that thread return the
// first answer. A refusal is no error: it is told on stderr once per process and
// the thread runs on as it was. RealtimeKit is asked only while a Qt application
// object exists (QtDBus needs one); without it the kernel is asked directly. Any
// thread.
bool make_thread_realtime();

// Gives the calling thread kHighPriorityNice, once, by the same ways (RealtimeKit's
// MakeThreadHighPriority, else setpriority). For a thread that audio waits on but
// that a flood from the network can keep busy: a real-time one would then starve
// the machine, or be killed for overrunning its time limit. A refusal is told on
// stderr once per process. Any thread.
bool make_thread_high_priority();

}  // namespace kw::linux_platform

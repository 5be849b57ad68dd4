#pragma once
// Ending the agent on a termination signal. The signals are blocked in every thread and
// taken by one dedicated thread with sigwait(2), so the exit line is written by ordinary
// code, never from inside an asynchronous signal handler.
//
// Start-up calls StartSignalHandler before it starts any other thread (threads inherit the
// blocked mask from the thread that creates them; a thread started earlier would take the
// signal with its default action). The mask also survives exec(2): a child process that is
// not this agent must unblock the signals before it execs.
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zurid::sys {

// The signals that end the agent: the interrupt, and SIGTERM, with which service managers
// stop agents on Linux.
inline const std::vector<int> StandardSignals = {SIGINT, SIGTERM};

// The signal's name as the exit line gives it: "interrupt", "terminated", ...
std::string_view SignalName(int sig);

// Blocks StandardSignals in the calling thread.
void BlockStandardSignals();

// Waits for the first of StandardSignals, writes "<program> version <version> exiting on
// <signal name>" through `out` (date prefix, no level tag) and ends the process at once with
// status 0: no queue is drained and no task is stopped. Returns without doing anything only
// when waiting fails. The signals must already be blocked in every thread.
void HandleStandardSignals(log::LineWriter& out, std::string program, std::string version);

// The start-up entry point: blocks the signals in the calling thread (and so in every thread
// it starts afterwards) and starts HandleStandardSignals on a thread of its own (detached).
void StartSignalHandler(log::LineWriter& out, std::string program, std::string version);

}  // namespace zurid::sys

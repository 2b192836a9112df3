// Jobs for the thread that runs the GLib main loop, from any thread. A job
// runs inside the loop, never on the thread that posted it: what belongs to
// the loop (the window's channel, its pending save dialogs) is touched and
// released on the main thread only, also once the loop has ended.
#pragma once

#include <functional>

namespace ardvale::shell {

// Runs `job` on the main loop: at once when called from inside it, else
// queued for it. A job posted while no loop runs waits for the next one, or
// for runQueuedJobs.
void onMainLoop(std::function<void()> job);

// Main thread only, outside the loop (once it has ended): runs every queued
// job, also those that the jobs queue, until none is left.
void runQueuedJobs();

}  // namespace ardvale::shell

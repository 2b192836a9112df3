#include "shell/linux_companion/main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace ardvale::shell {

namespace {

// GLib's own g_main_context_invoke is not enough here: when no thread owns
// the main context (before the loop runs, or after it has ended) it runs the
// job at once on the calling thread. So jobs wait in this queue, and one idle
// source at a time brings them to the loop.
struct jobQueue {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // an idle source is attached and will drain the queue
};

jobQueue& queue() {
  static jobQueue* q = new jobQueue;  // never destroyed: workers may post until the very end
  return *q;
}

// Runs the queued jobs in order; each is released on this thread too.
void drain() {
  jobQueue& q = queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mu);
      if (q.jobs.empty()) {
        q.scheduled = false;
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

void onMainLoop(std::function<void()> job) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    job();
    return;
  }
  jobQueue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.jobs.push_back(std::move(job));
    schedule = !q.scheduled;
    q.scheduled = true;
  }
  if (!schedule) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer) -> gboolean {
        drain();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

void runQueuedJobs() {
  drain();
}

}  // namespace ardvale::shell

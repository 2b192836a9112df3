// The background poll that notices when the user has approved this computer
// in the browser. It runs until the link is approved, expires or is denied; failures are
// reported each time and the poll goes on. A call that has not answered yet
// holds the next ones back, and an answer that comes after the poll stopped
// (or started again) is ignored.

export function createLinkPoll({ call, timers, interval, onApproved, onExpired, onFailure }) {
  let timer = null;
  let waiting = false;
  // Counts starts, so that an answer can tell whether its poll still runs.
  let run = 0;

  function stop() {
    if (timer !== null) {
      timers.clearInterval(timer);
      timer = null;
    }
  }

  async function tick() {
    if (waiting) return;
    const mine = run;
    waiting = true;
    let result;
    let failed = false;
    try {
      result = await call('PollDeviceLink');
    } catch (failure) {
      result = failure;
      failed = true;
    } finally {
      waiting = false;
    }
    if (mine !== run || timer === null) return;
    if (failed) {
      onFailure(result);
      return;
    }
    const status = result && typeof result === 'object' ? result.status : undefined;
    if (status === 'approved') {
      stop();
      onApproved();
    } else if (status === 'expired' || status === 'denied') {
      stop();
      onExpired(status);
    }
  }

  return {
    start() {
      if (timer !== null) return false;
      run += 1;
      timer = timers.setInterval(tick, interval);
      return true;
    },
    stop,
    get running() {
      return timer !== null;
    },
  };
}

// The background poll that notices when the user has approved this computer
// in the browser. It runs until the link is approved or expires; failures are
// reported each time and the poll goes on.

export function createLinkPoll({ call, timers, interval, onApproved, onExpired, onFailure }) {
  let timer = null;

  function stop() {
    if (timer !== null) {
      timers.clearInterval(timer);
      timer = null;
    }
  }

  async function tick() {
    let result;
    try {
      result = await call('PollDeviceLink');
    } catch (failure) {
      onFailure(failure);
      return;
    }
    const status = result && typeof result === 'object' ? result.status : undefined;
    if (status === 'approved') {
      stop();
      onApproved();
    } else if (status === 'expired') {
      stop();
      onExpired();
    }
  }

  return {
    start() {
      if (timer !== null) return false;
      timer = timers.setInterval(tick, interval);
      return true;
    },
    stop,
    get running() {
      return timer !== null;
    },
  };
}

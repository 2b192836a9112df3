// In a narrow window the sidebar becomes a bar that sticks to the top and can
// cover a control that Tab or Shift+Tab scrolls to. Its height, kept in the
// root variable --top-bar-height, is the scroll padding that keeps focus below
// it (responsive.css); it changes with the window's width and the text size.
export function createTopBarWatch(win) {
  const root = win.document.documentElement;
  let watched = null;
  const observer = typeof win.ResizeObserver === 'function' ? new win.ResizeObserver(() => measure()) : null;

  function measure() {
    const height = watched && watched.isConnected ? watched.getBoundingClientRect().height : 0;
    root.style.setProperty('--top-bar-height', `${Math.ceil(height)}px`);
  }

  return {
    // Takes the sidebar the page now shows (null when the view has none).
    watch(bar) {
      if (bar === watched) return;
      if (observer && watched) observer.unobserve(watched);
      watched = bar;
      if (observer && bar) observer.observe(bar);
      measure();
    },
  };
}

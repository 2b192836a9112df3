// Shared by the browser tests that check whole words.
// Runs in the page: the words that break across lines, and those that a
// clipping box cuts off.
export function measureWords() {
  const broken = [];
  const clipped = [];
  const clippers = (el) => {
    const boxes = [];
    for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') boxes.push(node.getBoundingClientRect());
    }
    return boxes;
  };
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const el = text.parentElement;
    if (el.closest('.visually-hidden, [hidden]') || el.offsetParent === null) continue;
    const whole = el.closest('button, label, dt, dd, figure');
    const boxes = clippers(el);
    for (const match of text.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(text, match.index);
      range.setEnd(text, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length === 0) continue;
      const tops = rects.map((r) => Math.round(r.top));
      if (whole && Math.max(...tops) - Math.min(...tops) > 1) broken.push(match[0]);
      const cut = rects.some((r) => boxes.some((b) => r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1));
      if (cut) clipped.push(match[0]);
    }
  }
  return { broken, clipped, sideways: document.documentElement.scrollWidth - window.innerWidth };
}

// Brings a mounted element's content in line with new markup while keeping
// every node that is still wanted: the focused control, a scrolled box and a
// live region stay the same nodes, so a redraw neither moves focus nor makes
// assistive technology read the page again.

// Elements that name themselves (an id, a key, an action, a page, a radio
// value) are matched by that name wherever they moved among their siblings;
// others only by position and tag. A key outranks the action, so that a
// control whose action changes (Pause, then Resume) stays the same node and
// keeps focus.
function nameOf(node) {
  if (node.nodeType !== 1) return '';
  return (
    node.getAttribute('id') ||
    node.getAttribute('data-key') ||
    node.getAttribute('data-action') ||
    node.getAttribute('data-page') ||
    node.getAttribute('data-keep') ||
    (node.getAttribute('name') ? `${node.getAttribute('name')}=${node.getAttribute('value')}` : '')
  );
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName && nameOf(a) === nameOf(b);
}

function patchAttributes(old, wanted) {
  for (const { name } of [...old.attributes]) {
    if (!wanted.hasAttribute(name)) old.removeAttribute(name);
  }
  for (const { name, value } of [...wanted.attributes]) {
    if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  }
  // A control the user has changed no longer follows its attribute.
  if (old.nodeName === 'INPUT') old.checked = wanted.hasAttribute('checked');
}

function patchNode(old, wanted) {
  if (old.nodeType !== 1) {
    if (old.nodeValue !== wanted.nodeValue) old.nodeValue = wanted.nodeValue;
    return;
  }
  patchAttributes(old, wanted);
  // Content marked as kept is drawn once and left alone while it stays.
  if (wanted.hasAttribute('data-keep') && old.childNodes.length > 0) return;
  patchChildren(old, wanted);
}

function findLater(start, wanted) {
  if (nameOf(wanted) === '') return null;
  for (let node = start; node; node = node.nextSibling) {
    if (sameKind(node, wanted)) return node;
  }
  return null;
}

function patchChildren(parent, source) {
  let old = parent.firstChild;
  for (const wanted of [...source.childNodes]) {
    const match = old && sameKind(old, wanted) ? old : findLater(old, wanted);
    if (match) {
      if (match !== old) parent.insertBefore(match, old);
      patchNode(match, wanted);
      old = match.nextSibling;
    } else {
      parent.insertBefore(wanted, old);
    }
  }
  while (old) {
    const next = old.nextSibling;
    old.remove();
    old = next;
  }
}

export function morph(target, markup) {
  const template = target.ownerDocument.createElement('template');
  template.innerHTML = markup;
  patchChildren(target, template.content);
}

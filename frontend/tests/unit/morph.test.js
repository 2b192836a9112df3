import { describe, expect, it } from 'vitest';
import { morph } from '../../src/morph.js';

function mount(markup) {
  document.body.innerHTML = '<div id="root"></div>';
  const root = document.getElementById('root');
  morph(root, markup);
  return root;
}

describe('morph', () => {
  it('keeps the nodes that stay and brings text, attributes and checks up to date', async () => {
    const root = mount('<p class="a" title="x">one</p><input type="radio" name="t" value="a" checked /><input type="radio" name="t" value="b" />');
    const [p, a, b] = root.children;
    b.checked = true;
    morph(root, '<p class="b">two</p><input type="radio" name="t" value="a" checked /><input type="radio" name="t" value="b" />');
    expect([...root.children]).toEqual([p, a, b]);
    expect(p.outerHTML).toBe('<p class="b">two</p>');
    expect([a.checked, b.checked]).toEqual([true, false]);
  });

  it('finds named elements that moved and replaces what changed kind', async () => {
    const root = mount('<button data-action="get">Get</button><button data-action="check">Check</button><span>x</span>');
    const check = root.querySelector('[data-action="check"]');
    morph(root, '<button data-action="check">Check</button><em>x</em>');
    expect(root.innerHTML).toBe('<button data-action="check">Check</button><em>x</em>');
    expect(root.firstChild).toBe(check);
  });

  it('keeps a keyed control the same node when its action and label change', async () => {
    const root = mount('<button data-key="toggle" data-action="pause">Pause</button>');
    const toggle = root.firstChild;
    morph(root, '<button data-key="toggle" data-action="resume">Resume</button>');
    expect(root.firstChild).toBe(toggle);
    expect(toggle.outerHTML).toBe('<button data-key="toggle" data-action="resume">Resume</button>');
  });

  it('leaves the content of a kept slot alone once it is filled', async () => {
    const root = mount('<div data-keep="notes"></div>');
    root.firstChild.innerHTML = '<pre>long text</pre>';
    const pre = root.querySelector('pre');
    morph(root, '<div data-keep="notes"></div>');
    expect(root.querySelector('pre')).toBe(pre);
    morph(root, '<div data-keep="other"></div>');
    expect(root.querySelector('pre')).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import {
  captureDetailText,
  deliveryDetailText,
  escapeHtml,
  errorText,
  FALLBACK_ERROR,
  formatNumber,
  regionLabel,
  relativeTime,
  serverLabel,
} from '../../src/format.js';

describe('escapeHtml', () => {
  it.each([
    [`<img src=x onerror="alert('x')">&`, '&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;'],
    ['&amp;', '&amp;amp;'],
    [undefined, ''],
    [null, ''],
    [0, '0'],
    [false, 'false'],
  ])('%j -> %j', (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });
});

describe('formatNumber', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1842, '1\u2009842'],
    [1260000, '1\u2009260\u2009000'],
    [-4500, '-4\u2009500'],
    [undefined, '0'],
    ['not a number', '0'],
  ])('%j -> %j', (input, expected) => {
    expect(formatNumber(input)).toBe(expected);
  });
});

describe('relativeTime', () => {
  const now = Date.parse('2026-07-19T12:00:00Z');
  const before = (seconds) => new Date(now - seconds * 1000).toISOString();
  it.each([
    ['', 'No prices sent yet'],
    [undefined, 'No prices sent yet'],
    [before(0), '0 s ago'],
    [before(59), '59 s ago'],
    [before(60), '1 m ago'],
    [before(3599), '59 m ago'],
    [before(3600), '1 h ago'],
    [before(90000), '25 h ago'],
    [before(-120), '0 s ago'],
  ])('%j -> %j', (at, expected) => {
    expect(relativeTime(at, now)).toBe(expected);
  });

  it('counts whole seconds of an RFC 3339 time with an offset', () => {
    expect(relativeTime('2026-07-19T13:58:30+02:00', now)).toBe('1 m ago');
  });
});

describe('errorText', () => {
  it.each([
    ['Error: timeout', 'timeout'],
    [new Error('Error:   timeout'), 'timeout'],
    ['ERROR:timeout', 'timeout'],
    ['  link an Ardvale account before scanning  ', 'link an Ardvale account before scanning'],
    ['open Npcap device: Error: denied', 'open Npcap device: Error: denied'],
    ['', FALLBACK_ERROR],
    ['Error:   ', FALLBACK_ERROR],
    [undefined, FALLBACK_ERROR],
    [{ message: 'that external host is not trusted' }, 'that external host is not trusted'],
    [42, '42'],
  ])('%j -> %j', (failure, expected) => {
    expect(errorText(failure)).toBe(expected);
  });

  it('cuts long messages to 240 characters that end in an ellipsis, and leaves 240 whole', () => {
    expect(errorText('x'.repeat(300))).toBe(`${'x'.repeat(239)}…`);
    expect(errorText('y'.repeat(240))).toBe('y'.repeat(240));
    // Counted in characters, not UTF-16 units.
    expect(Array.from(errorText('🦊'.repeat(300)))).toHaveLength(240);
  });
});

describe('captureDetailText', () => {
  it.each([
    ['capture ended; press r to start again', 'Capture ended. Start scanning to read Albion traffic again.'],
    ['listening for Albion traffic', 'Listening for Albion traffic.'],
    ['capture is already running', 'Scanning is already running.'],
    ['scanning; uploads paused for region confirmation', 'Scanning continues; uploads wait until you confirm the server.'],
    ['capture is not included in this build', 'Capture is not included in this build'],
    ['Ready to scan', 'Ready to scan'],
    ['', ''],
    [undefined, ''],
  ])('%j', (detail, shown) => {
    expect(captureDetailText(detail)).toBe(shown);
  });
});

describe('deliveryDetailText', () => {
  it.each([
    ['1 batch(es) held until game traffic identifies the server region', '1 batch held until Albion traffic shows which server you play on.'],
    ['1200 batch(es) held until this computer is linked', '1\u2009200 batches held until this computer is linked to your account.'],
    ['3 batch(es) held until their server region is detected and confirmed', '3 batches held until you confirm the server they were scanned on.'],
    ['2 batch(es) held until something new', '2 batches held until something new.'],
    ['held for a while', 'Held for a while'],
    ['', ''],
    [undefined, ''],
  ])('%j', (detail, shown) => {
    expect(deliveryDetailText(detail)).toBe(shown);
  });
});

describe('region labels', () => {
  it.each([
    ['europe', 'Europe', 'Europe server'],
    ['unknown', 'not detected yet', 'Server not detected yet'],
    ['', 'not detected yet', 'Server not detected yet'],
    [undefined, 'not detected yet', 'Server not detected yet'],
  ])('%j', (region, fact, section) => {
    expect(regionLabel(region)).toBe(fact);
    expect(serverLabel(region)).toBe(section);
  });
});

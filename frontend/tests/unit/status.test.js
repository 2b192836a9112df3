import { describe, expect, it } from 'vitest';
import { headerAction, selectStatus } from '../../src/status.js';

function state({ capture = {}, delivery = {}, ...rest } = {}) {
  return {
    phase: 'scanning',
    region: 'europe',
    capture: { status: 'running', gameDetected: true, detail: 'listening for Albion traffic', regionConflict: false, ...capture },
    delivery: { queuedBatches: 0, ...delivery },
    ...rest,
  };
}

const HELD = '2 batch(es) held until game traffic identifies the server region';

describe('selectStatus', () => {
  it.each([
    ['unavailable capture', state({ capture: { status: 'unavailable', regionConflict: true } }), 'danger', 'Needs attention'],
    ['capture error over queued batches', state({ capture: { status: 'error' }, delivery: { queuedBatches: 2 } }), 'danger', 'Needs attention'],
    ['region conflict over queued batches', state({ capture: { regionConflict: true }, delivery: { queuedBatches: 2 } }), 'danger', 'Uploads paused'],
    ['capture right or driver missing', state({ capture: { status: 'stopped', npcapInstalled: false } }), 'danger', 'Needs attention'],
    ['waiting for the missing driver while paused', state({ phase: 'paused', capture: { status: 'paused', npcapInstalled: false } }), 'danger', 'Needs attention'],
    ['a capture file replaying without the driver', state({ capture: { npcapInstalled: false } }), 'fresh', 'Scanning'],
    [
      'a capture file replayed to its end without the driver',
      state({ capture: { status: 'stopped', action: 'start', npcapInstalled: false, detail: 'capture ended; press r to start again' } }),
      'muted',
      'Stopped',
    ],
    ['refused token over queued batches', state({ capture: { action: 'reconnect' }, delivery: { queuedBatches: 3 } }), 'danger', 'Not sending'],
    ['pause over queued batches: nothing is read', state({ phase: 'paused', capture: { status: 'paused' }, delivery: { queuedBatches: 1 } }), 'muted', 'Paused'],
    ['ended capture over queued batches', state({ capture: { status: 'stopped', action: 'start' }, delivery: { queuedBatches: 1 } }), 'muted', 'Stopped'],
    ['queued batches held for the region', state({ delivery: { queuedBatches: 2, detail: HELD } }), 'aging', 'Waiting to send'],
    ['region conflict over held batches', state({ capture: { regionConflict: true }, delivery: { queuedBatches: 2, detail: HELD } }), 'danger', 'Uploads paused'],
    ['paused phase', state({ phase: 'paused' }), 'muted', 'Paused'],
    ['paused capture', state({ capture: { status: 'paused' } }), 'muted', 'Paused'],
    ['paused over game not detected', state({ phase: 'paused', capture: { gameDetected: false } }), 'muted', 'Paused'],
    ['game not detected', state({ capture: { gameDetected: false } }), 'aging', 'Waiting for Albion'],
    ['waiting capture', state({ capture: { status: 'waiting' } }), 'aging', 'Waiting for Albion'],
    ['running with the game', state(), 'fresh', 'Scanning'],
    ['capture never started', state({ phase: 'ready', capture: { status: 'stopped', gameDetected: false, action: 'start' } }), 'muted', 'Stopped'],
    ['capture run ended', state({ capture: { status: 'stopped', action: 'start' } }), 'muted', 'Stopped'],
  ])('%s', (_, input, tone, label) => {
    expect(selectStatus(input)).toMatchObject({ tone, label });
  });

  it('carries the capture detail in the attention, waiting and scanning statuses', () => {
    expect(selectStatus(state({ capture: { status: 'error', detail: 'Npcap is missing.' } }))).toMatchObject({
      headline: 'Scanner needs a hand',
      detail: 'Npcap is missing.',
    });
    expect(selectStatus(state({ capture: { status: 'waiting', detail: 'waiting for Npcap' } })).detail).toBe('Waiting for Npcap.');
    expect(selectStatus(state()).detail).toBe('Listening for Albion traffic.');
    expect(selectStatus(state({ capture: { status: 'stopped', detail: 'capture ended; press r to start again' } })).detail).toBe(
      'Capture ended. Start scanning to read Albion traffic again.',
    );
  });

  it('says why held batches wait instead of blaming the connection', () => {
    expect(selectStatus(state({ delivery: { queuedBatches: 2, detail: HELD } }))).toMatchObject({
      headline: 'Recent prices are waiting',
      detail: '2 batches held until Albion traffic shows which server you play on.',
    });
  });

  it('names both regions, as displayed, in a conflict', () => {
    const status = selectStatus(state({ region: 'unknown', capture: { regionConflict: true, detectedRegion: 'west' } }));
    expect(status.headline).toBe('Saved server does not match Albion');
    expect(status.detail).toBe(
      'This computer is saved as not detected yet, and Albion is running on West. Scanning continues, and nothing is sent until you confirm West.',
    );
  });

  it('says whether scanning goes on in a conflict or after a refusal', () => {
    const conflict = { regionConflict: true, detectedRegion: 'west' };
    expect(selectStatus(state({ capture: conflict })).detail).toContain('Scanning continues');
    expect(selectStatus(state({ capture: { ...conflict, status: 'stopped' } })).detail).toContain(
      'Scanning is off, and nothing is sent until you confirm West.',
    );
    expect(selectStatus(state({ capture: { action: 'reconnect' } })).detail).toContain('Scanning continues');
    expect(selectStatus(state({ capture: { action: 'reconnect', status: 'paused' } })).detail).toBe(
      'Nothing is sent until you reconnect this computer.',
    );
  });

  it('copes with a state that has no capture or delivery', () => {
    expect(selectStatus({ phase: 'ready' })).toMatchObject({ label: 'Waiting for Albion' });
  });
});

describe('headerAction', () => {
  it.each([
    [state({ phase: 'paused', capture: { status: 'error' } }), 'resume', 'Resume scanning'],
    [state({ capture: { status: 'unavailable' } }), 'recheck', 'Check again'],
    [state({ capture: { status: 'paused' } }), 'pause', 'Pause scanning'],
    [state(), 'pause', 'Pause scanning'],
    [state({ phase: 'ready', capture: { status: 'stopped', action: 'start' } }), 'start', 'Start scanning'],
    [state({ capture: { status: 'stopped' } }), 'start', 'Start scanning'],
    [state({ capture: { status: 'paused', action: 'resume' } }), 'resume', 'Resume scanning'],
    [state({ capture: { status: 'unavailable', action: 'start' } }), 'recheck', 'Check again'],
    [state({ capture: { regionConflict: true, action: 'confirm-region' } }), 'pause', 'Pause scanning'],
    [state({ capture: { status: 'running', action: 'reconnect' } }), 'reconnect', 'Reconnect this computer'],
    [state({ capture: { status: 'stopped', npcapInstalled: false } }), 'recheck', 'Check again'],
    // A capture file replays without the driver.
    [state({ capture: { status: 'running', npcapInstalled: false } }), 'pause', 'Pause scanning'],
    [state({ phase: 'paused', capture: { status: 'paused', npcapInstalled: false, action: 'resume' } }), 'recheck', 'Check again'],
  ])('%#', (input, action, label) => {
    expect(headerAction(input)).toEqual({ action, label });
  });
});

import { describe, expect, it } from 'vitest';
import { isStaleCopy, normaliseState } from '../../src/state.js';

describe('normaliseState', () => {
  it.each([null, undefined, 'companion', 42, true, []])('ignores %j', (value) => {
    expect(normaliseState(value)).toBeNull();
  });

  it('keeps members as they came and gives the developer view its defaults', () => {
    const extra = { nested: [1, 2] };
    const state = normaliseState({ phase: 'scanning', linked: true, region: 'west', extra });
    expect(state).toMatchObject({ phase: 'scanning', linked: true, region: 'west', activity: [] });
    expect(state.extra).toBe(extra);
    expect(state.developer).toEqual({
      enabled: false,
      decoderVersion: '',
      webviewVersion: '',
      npcapVersion: '',
      operationCounts: {},
      mappingFailures: 0,
      recentLogs: [],
    });
  });

  it.each([
    ['an object', { rows: 1 }],
    ['a text', 'none'],
    ['null', null],
  ])('replaces an activity that is %s with an empty list', (_, activity) => {
    expect(normaliseState({ activity }).activity).toEqual([]);
  });

  it('rebuilds a malformed developer view member by member', () => {
    const state = normaliseState({
      developer: {
        enabled: 'yes',
        decoderVersion: 'ardvale-photon',
        webviewVersion: 7,
        operationCounts: ['marketOrders'],
        mappingFailures: '3',
        recentLogs: 'one line',
      },
    });
    expect(state.developer).toMatchObject({
      enabled: false,
      decoderVersion: 'ardvale-photon',
      webviewVersion: '',
      npcapVersion: '',
      operationCounts: {},
      mappingFailures: 0,
      recentLogs: [],
    });
  });

  it('keeps a well-formed developer view', () => {
    const developer = {
      enabled: true,
      decoderVersion: 'ardvale-photon',
      webviewVersion: '',
      npcapVersion: '1.83',
      operationCounts: { marketOrders: 3 },
      mappingFailures: 2,
      recentLogs: ['network: Ardvale could not be reached'],
    };
    expect(normaliseState({ developer }).developer).toEqual(developer);
  });
});

describe('isStaleCopy', () => {
  it.each([
    ['an older copy', 5, 7, true],
    ['the copy shown', 7, 7, true],
    ['a newer copy', 8, 7, false],
    ['a copy without a number (preview, test bridges)', undefined, 7, false],
    ['any copy while the shown one has no number', 5, undefined, false],
    ['a number sent as text', '3', 7, false],
  ])('%s', (_, incoming, shown, stale) => {
    expect(isStaleCopy({ stateNumber: incoming }, { stateNumber: shown })).toBe(stale);
  });
});

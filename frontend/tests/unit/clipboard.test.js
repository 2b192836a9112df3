import { describe, expect, it, vi } from 'vitest';
import { createClipboard } from '../../src/clipboard.js';

function fakeWindow({ writeText, copies }) {
  const execCommand = vi.fn(() => copies);
  const doc = document;
  doc.execCommand = execCommand;
  return { win: { navigator: writeText ? { clipboard: { writeText } } : {}, document: doc }, execCommand };
}

describe('clipboard', () => {
  it('uses the asynchronous clipboard when it works', async () => {
    const writeText = vi.fn(async () => {});
    const { win, execCommand } = fakeWindow({ writeText, copies: true });
    await createClipboard(win)('QX7R-M2KD');
    expect(writeText).toHaveBeenCalledWith('QX7R-M2KD');
    expect(execCommand).not.toHaveBeenCalled();
  });

  it('falls back to the copy command when the clipboard refuses, and leaves nothing behind', async () => {
    const { win, execCommand } = fakeWindow({ writeText: vi.fn(async () => Promise.reject(new Error('denied'))), copies: true });
    await createClipboard(win)('text');
    expect(execCommand).toHaveBeenCalledWith('copy');
    expect(document.querySelector('.clipboard-buffer')).toBeNull();
  });

  it.each([
    ['the clipboard refuses', vi.fn(async () => Promise.reject(new Error('Write permission denied.'))), 'Write permission denied.'],
    ['there is no clipboard', undefined, 'The clipboard is not available here.'],
  ])('fails with a message when %s and the copy command fails too', async (_, writeText, message) => {
    const { win } = fakeWindow({ writeText, copies: false });
    await expect(createClipboard(win)('text')).rejects.toThrow(message);
  });
});

// The modes of a terminal that @xterm/addon-serialize does not write: with
// its own, a saved screen comes back as the program left it after a reload.
import type { Terminal } from '@xterm/xterm';

/** xterm.js keeps these only in its core; the names are those of 5.5. */
interface TerminalCore {
  coreService?: { isCursorHidden?: boolean };
  coreMouseService?: { activeEncoding?: string };
  buffer?: { scrollTop?: number; scrollBottom?: number };
}

/** DECSCUSR's parameter for each cursor style, blinking (the steady one is one more). */
const CURSOR_STYLE_PARAMETER = { block: 1, underline: 3, bar: 5 } as const;
const MOUSE_ENCODING_MODE: Record<string, number> = { SGR: 1006, SGR_PIXELS: 1016 };

/**
 * Control sequences that put a terminal restored from addon-serialize's
 * output into the rest of the modes `terminal` is in: the cursor's visibility
 * and style (when not the page's `defaults`), the mouse's encoding and the scroll region. They leave the
 * cursor where it is.
 */
export function screenModes(terminal: Terminal, defaults: { cursorStyle: string; cursorBlink: boolean }): string {
  const core = (terminal as unknown as { _core?: TerminalCore })._core ?? {};
  let modes = '';
  if (core.coreService?.isCursorHidden) {
    modes += '\x1b[?25l';
  }
  const style = terminal.options.cursorStyle ?? 'block';
  const blink = terminal.options.cursorBlink ?? false;
  if (style !== defaults.cursorStyle || blink !== defaults.cursorBlink) {
    modes += `\x1b[${CURSOR_STYLE_PARAMETER[style] + (blink ? 0 : 1)} q`;
  }
  const encoding = MOUSE_ENCODING_MODE[core.coreMouseService?.activeEncoding ?? ''];
  if (encoding) {
    modes += `\x1b[?${encoding}h`;
  }
  const top = core.buffer?.scrollTop ?? 0;
  const bottom = core.buffer?.scrollBottom ?? terminal.rows - 1;
  if (top !== 0 || bottom !== terminal.rows - 1) {
    // Setting the region homes the cursor: save and restore it around.
    modes += `\x1b7\x1b[${top + 1};${bottom + 1}r\x1b8`;
  }
  return modes;
}

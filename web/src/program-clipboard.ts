// Programs that put text on the clipboard through the terminal (OSC 52), as
// vim and tmux do when they yank: `ESC ] 52 ; selection ; base64 ST`. The page
// takes writes only where the operator allows them and the page is a
// writer's, and says each one; a program asking to read the clipboard (`?`
// for the data) gets no answer, as the clipboard may hold anything the
// person copied elsewhere.
import type { IDisposable, Terminal } from '@xterm/xterm';

/** OSC 52's number. */
export const CLIPBOARD_OSC = 52;
/** The largest text a program may copy; a bigger one is refused, not cut. */
export const MAX_COPIED_CHARACTERS = 1024 * 1024;

export type ClipboardRequest =
  | { kind: 'write'; text: string }
  | { kind: 'read' }
  | { kind: 'invalid'; why: string };

const SELECTION = /^[cpqs0-7]*$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const utf8 = new TextDecoder('utf-8');

/** What an OSC 52 payload (the text after `52;`) asks for. */
export function clipboardRequest(payload: string): ClipboardRequest {
  const separator = payload.indexOf(';');
  if (separator < 0 || !SELECTION.test(payload.slice(0, separator))) {
    return { kind: 'invalid', why: 'it names no clipboard' };
  }
  const data = payload.slice(separator + 1);
  if (data === '?') {
    return { kind: 'read' };
  }
  // A character takes at most three bytes of UTF-8 for each of its UTF-16
  // units, and four base64 characters carry three bytes.
  if (data.length > MAX_COPIED_CHARACTERS * 4) {
    return { kind: 'invalid', why: `it is larger than ${MAX_COPIED_CHARACTERS / (1024 * 1024)} MiB` };
  }
  if (data.length % 4 !== 0 || !BASE64.test(data)) {
    return { kind: 'invalid', why: 'its text is not base64' };
  }
  const bytes = Uint8Array.from(atob(data), (character) => character.charCodeAt(0));
  const text = utf8.decode(bytes);
  if (text.length > MAX_COPIED_CHARACTERS) {
    return { kind: 'invalid', why: `it is longer than ${MAX_COPIED_CHARACTERS} characters` };
  }
  return { kind: 'write', text };
}

export interface ClipboardWrites {
  /** Whether a program's write may reach the clipboard now. */
  allowed(): boolean;
  /** Puts text on the clipboard. */
  write(text: string): Promise<void>;
  /** Tells the person what happened. */
  tell(message: string): void;
}

function characters(count: number): string {
  return `${count} character${count === 1 ? '' : 's'}`;
}

/** Handles OSC 52 in `terminal`'s output, whatever the page allows: no request reaches xterm.js or gets an answer. */
export function handleProgramClipboard(terminal: Terminal, writes: ClipboardWrites): IDisposable {
  return terminal.parser.registerOscHandler(CLIPBOARD_OSC, (payload) => {
    const request = clipboardRequest(payload);
    if (request.kind === 'write' && writes.allowed()) {
      writes.write(request.text).then(
        () => writes.tell(`The program copied ${characters(request.text.length)} to the clipboard.`),
        (error: unknown) => writes.tell(`The program’s copy to the clipboard failed: ${error instanceof Error ? error.message : String(error)}`),
      );
    } else if (request.kind === 'invalid' && writes.allowed()) {
      writes.tell(`The program’s copy to the clipboard was refused: ${request.why}.`);
    }
    return true;
  });
}

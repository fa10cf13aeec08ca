// What the page makes once its first output is on screen: the addons of the
// later script (later-addons.ts), which the document holds as text so that
// opening the page does not parse them.
import type { Terminal } from '@xterm/xterm';
import type { LaterAddons } from './later-addons';

/** The later script's element in the document (build.mjs puts it there). */
const LATER_SCRIPT_ID = 'pelicorn-later';

let loaded: Promise<LaterAddons> | undefined;

/** The later addons, their script run on the first call. */
export function laterAddons(): Promise<LaterAddons> {
  loaded ??= new Promise((resolve, reject) => {
    const text = document.getElementById(LATER_SCRIPT_ID)?.textContent;
    if (!text) {
      reject(new Error(`the page lacks its #${LATER_SCRIPT_ID} script`));
      return;
    }
    const script = document.createElement('script');
    script.textContent = text;
    document.head.append(script);
    script.remove();
    const addons = window.pelicornLaterAddons;
    if (addons) {
      resolve(addons);
    } else {
      reject(new Error('the later script did not run'));
    }
  });
  return loaded;
}

export function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** Settles once the terminal has parsed its first output and drawn it, or after `timeoutMs` without. */
export function firstOutputDrawn(terminal: Terminal, timeoutMs: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(done, timeoutMs);
    const parsed = terminal.onWriteParsed(() => void nextFrame().then(nextFrame).then(done));
    function done(): void {
      clearTimeout(timer);
      parsed.dispose();
      resolve();
    }
  });
}

// What the user sets on the page: font size, theme, copy on select, the
// screen reader's mode. Kept in
// localStorage for every page of this console's origin, over the values the
// page starts from (the operator's options, operator-options.ts).
export type ThemeName = 'dark' | 'light';

export interface PageSettings {
  fontSize: number;
  theme: ThemeName;
  copyOnSelect: boolean;
  /** xterm.js's screen reader mode: the terminal's text in the accessibility tree, and new output read out. */
  screenReader: boolean;
}

export const DEFAULT_PAGE_SETTINGS: PageSettings = { fontSize: 15, theme: 'dark', copyOnSelect: false, screenReader: false };

export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 40;

const STORAGE_KEY = 'pelicorn.settings';

function clampFontSize(size: number): number {
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(size)));
}

/** The settings stored over `initial`; anything stored that is not a valid value is left out. */
export function loadPageSettings(initial: PageSettings, storage: Pick<Storage, 'getItem'> | undefined): PageSettings {
  let stored: Partial<Record<keyof PageSettings, unknown>> = {};
  try {
    stored = JSON.parse(storage?.getItem(STORAGE_KEY) ?? '{}') ?? {};
  } catch {
    // Storage disabled or its entry damaged: the initial values stand.
  }
  return {
    fontSize: typeof stored.fontSize === 'number' && Number.isFinite(stored.fontSize) ? clampFontSize(stored.fontSize) : initial.fontSize,
    theme: stored.theme === 'dark' || stored.theme === 'light' ? stored.theme : initial.theme,
    copyOnSelect: typeof stored.copyOnSelect === 'boolean' ? stored.copyOnSelect : initial.copyOnSelect,
    screenReader: typeof stored.screenReader === 'boolean' ? stored.screenReader : initial.screenReader,
  };
}

/** Keeps only what differs from `initial`, so a later change of the operator's values still shows. */
export function savePageSettings(settings: PageSettings, initial: PageSettings, storage: Pick<Storage, 'setItem' | 'removeItem'> | undefined): void {
  const changed = Object.fromEntries(
    (Object.keys(settings) as (keyof PageSettings)[])
      .filter((key) => settings[key] !== initial[key])
      .map((key) => [key, settings[key]]),
  );
  try {
    if (Object.keys(changed).length === 0) {
      storage?.removeItem(STORAGE_KEY);
    } else {
      storage?.setItem(STORAGE_KEY, JSON.stringify(changed));
    }
  } catch {
    // Storage disabled: the settings last as long as the page.
  }
}

/** The font size after a step of Ctrl + (1), Ctrl − (−1) or Ctrl 0 (back to `initial`). */
export function steppedFontSize(current: number, step: 1 | -1 | 0, initial: number): number {
  return step === 0 ? initial : clampFontSize(current + step);
}

/** The step a key asks for: Ctrl with +, = (+ unshifted), −, or 0, as desktop terminals take them. */
export function fontSizeStep(event: KeyboardEvent): 1 | -1 | 0 | undefined {
  if (event.type !== 'keydown' || !event.ctrlKey || event.altKey || event.metaKey) {
    return undefined;
  }
  switch (event.key) {
    case '+':
    case '=':
      return 1;
    case '-':
      return -1;
    case '0':
      return event.shiftKey ? undefined : 0;
    default:
      return undefined;
  }
}

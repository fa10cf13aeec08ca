// The page's look as the console's operator chose it (title, font, theme,
// scrollback): the server embeds them in the page as JSON, in
// <script id="pelicorn-options" type="application/json">, never in the URL.
// What the operator left unset keeps the page's own defaults.
import type { ITheme } from '@xterm/xterm';

export const DARK_THEME: ITheme = {
  background: '#1b1d23',
  foreground: '#d8dee9',
  cursor: '#f0f0f0',
  selectionBackground: '#4c566a',
};

export const LIGHT_THEME: ITheme = {
  background: '#fafafa',
  foreground: '#1f2328',
  cursor: '#1f2328',
  cursorAccent: '#fafafa',
  selectionBackground: '#b6d4fe',
  black: '#24292f',
  red: '#cf222e',
  green: '#116329',
  yellow: '#8a6400',
  blue: '#0969da',
  magenta: '#8250df',
  cyan: '#1b7c83',
  white: '#6e7781',
  brightBlack: '#57606a',
  brightRed: '#a40e26',
  brightGreen: '#1a7f37',
  brightYellow: '#633c01',
  brightBlue: '#218bff',
  brightMagenta: '#a475f9',
  brightCyan: '#3192aa',
  brightWhite: '#8c959f',
};

export interface OperatorOptions {
  /** The page's title until the program sets its own; unset: the console's hello names the command and host. */
  title?: string;
  fontSize: number;
  fontFamily: string;
  theme: ITheme;
  /** Whether the theme is a light one (for the page around the terminal). */
  light: boolean;
  scrollback: number;
  /** Whether a program may put text on the clipboard (OSC 52) of a writer's page. */
  clipboardWrites: boolean;
  /** Whether the page starts in xterm.js's screen reader mode. */
  screenReader: boolean;
  /** Whether the console serves one session, and stops once it ends. */
  once: boolean;
  /** Whether a writer's page may take a file transfer the command offers (rz, sz, trz, tsz). */
  fileTransfer: boolean;
}

const DEFAULTS: OperatorOptions = {
  fontSize: 15,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, "Noto Sans Mono", monospace',
  theme: DARK_THEME,
  light: false,
  scrollback: 10_000,
  clipboardWrites: false,
  screenReader: false,
  once: false,
  fileTransfer: true,
};

/** What the server embedded, as far as it has the expected types; the server validated the values. */
function embedded(): Record<string, unknown> {
  const text = document.getElementById('pelicorn-options')?.textContent;
  try {
    const parsed: unknown = text ? JSON.parse(text) : {};
    return parsed !== null && typeof parsed === 'object' ? parsed as Record<string, unknown> : {};
  } catch {
    console.warn('pelicorn: ignoring the page options, which are not JSON');
    return {};
  }
}

function number(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

/** A named theme, or a theme of its own laid over the dark one. */
function theme(value: unknown): { theme: ITheme; light: boolean } {
  if (value === 'light') {
    return { theme: LIGHT_THEME, light: true };
  }
  if (value !== null && typeof value === 'object') {
    const colours = { ...DARK_THEME, ...value as ITheme };
    return { theme: colours, light: isLight(colours.background) };
  }
  return { theme: DARK_THEME, light: false };
}

/** Whether a #rgb or #rrggbb colour is light; other forms count as dark. */
function isLight(colour: string | undefined): boolean {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour ?? '');
  if (!match) {
    return false;
  }
  const hex = match[1].length === 3 ? [...match[1]].map((digit) => digit + digit).join('') : match[1];
  const [red, green, blue] = [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16));
  return 0.299 * red + 0.587 * green + 0.114 * blue > 150;
}

function read(): OperatorOptions {
  const options = embedded();
  return {
    title: text(options.title),
    fontSize: number(options.fontSize, DEFAULTS.fontSize),
    fontFamily: text(options.fontFamily) ?? DEFAULTS.fontFamily,
    ...theme(options.theme),
    scrollback: number(options.scrollback, DEFAULTS.scrollback),
    clipboardWrites: options.clipboardWrites === true,
    screenReader: options.screenReader === true,
    once: options.once === true,
    fileTransfer: options.fileTransfer !== false,
  };
}

export const operatorOptions: Readonly<OperatorOptions> = read();

// The page's entry point: makes the terminal and its addons, wires the
// session client, the status card, the page's settings, the key and search
// bars and a shared session's layout to it, and keeps the tab's screen for a
// reload.
import { Terminal, type IDisposable, type ITheme } from '@xterm/xterm';
import type { SerializeAddon } from '@xterm/addon-serialize';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { handleClipboardKey } from './clipboard-keys';
import { Connection, consoleAnswers } from './connection';
import { DisposableStore, listen, toDisposable } from './disposables';
import { binaryStringBytes } from './binary-string';
import { byId } from './dom';
import { TerminalFit } from './fit';
import { TouchKeyBar } from './key-bar';
import { Banner } from './banner';
import { LinkPrompt } from './link-prompt';
import { laterAddons } from './later';
import type { LaterAddons } from './later-addons';
import { guardedInput } from './paste';
import { handleProgramClipboard } from './program-clipboard';
import { PresenceBadge } from './presence';
import { MAX_TERMINAL_EXTENT, MIN_TERMINAL_EXTENT, type HelloEvent } from './protocol';
import { Renderer, type RendererKind } from './renderer';
import { SearchBar } from './search-bar';
import { SessionClient, type Predecessor, type SessionState, type StatusCard } from './session-client';
import { forgetSession, loadSession, saveSession, type SavedSession } from './session-store';
import { StatusOverlay, type OverlayAction } from './status-overlay';
import { screenModes } from './screen-modes';
import { DARK_THEME, LIGHT_THEME, operatorOptions, type OperatorOptions } from './operator-options';
import type { PageSettings, ThemeName } from './page-settings';
import { SettingsPanel } from './settings-panel';
import { SharedLayout } from './shared-layout';
import { FileTransfers } from './transfers';

/** The cursor a terminal starts with, until a program sets its own. */
const CURSOR = { style: 'block', blink: true } as const;
const DEFAULT_TITLE = operatorOptions.title ?? 'pelicorn';
/** Before the title while the page is reconnecting, so a tab in the background shows it. */
const RECONNECTING_TITLE_MARKER = '⟳ ';
/**
 * Pictures in the terminal (sixel, iTerm's inline images), within bounds: an
 * image of more pixels than a 4K screen is dropped as it is decoded, and the
 * images kept for the screen and scrollback take at most this many MB, the
 * oldest giving way first.
 */
const IMAGE_LIMITS = {
  pixelLimit: 3840 * 2160,
  storageLimit: 32,
  sixelSizeLimit: 8 * 1024 * 1024,
  iipSizeLimit: 8 * 1024 * 1024,
};
/** Scrollback lines saved with the screen for a reload, and kept above a new session. */
const SAVED_SCROLLBACK_LINES = 1000;
/**
 * The screen is saved once output has been quiet this long, as well as when
 * the page is hidden or left: a duplicated tab copies the storage of a page
 * that is neither, and should find its screen there too.
 */
const SAVE_WHEN_QUIET_MS = 1000;
/** How long a line at the foot of the page stays when no key is pressed. */
const BANNER_MS = 6000;

const textEncoder = new TextEncoder();
const NOTHING = new Uint8Array(0);

/** A size from the console, within what a terminal takes. */
function terminalExtent(value: number): number {
  return Math.min(MAX_TERMINAL_EXTENT, Math.max(MIN_TERMINAL_EXTENT, value));
}

/**
 * Whether xterm.js sent this by itself, answering a query of the program's
 * (its attributes, the cursor's position, a colour) as it parsed output,
 * rather than for the user: an escape sequence outside any event of the
 * page's (keys, the mouse, pastes and the key bar all come in one).
 */
function isTerminalReply(data: string): boolean {
  return data.startsWith('\x1b') && window.event === undefined;
}

/** The terminal page: one xterm.js terminal showing the console's sessions, one after another. */
class ConsolePage implements IDisposable {
  readonly terminal: Terminal;
  readonly client: SessionClient;
  private readonly disposables = new DisposableStore();
  private readonly overlay: StatusOverlay;
  private readonly renderer: Renderer;
  private readonly fit: TerminalFit;
  private readonly sharedLayout: SharedLayout;
  private readonly presence: PresenceBadge;
  private readonly keyBar: TouchKeyBar;
  private readonly settings: SettingsPanel;
  private readonly links: LinkPrompt;
  private readonly banner: Banner;
  /** Comes with the later script: until then there is no screen to save. */
  private serializer: SerializeAddon | undefined;
  private readonly search: SearchBar;
  private readonly transfers: FileTransfers;
  private helloTitle = DEFAULT_TITLE;
  private programTitle = '';
  private quietSave: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  /** `options`: the operator's, which the page starts from and the user's own settings (kept by the browser) override. */
  constructor(options: OperatorOptions) {
    const initial: PageSettings = {
      fontSize: options.fontSize, theme: options.light ? 'light' : 'dark', copyOnSelect: false, screenReader: options.screenReader,
    };
    // The operator's theme for its kind; the page's own for the other.
    const themes: Record<ThemeName, ITheme> = options.light
      ? { dark: DARK_THEME, light: options.theme }
      : { dark: options.theme, light: LIGHT_THEME };
    // The connection opens first, while the terminal is made: what the
    // session sends comes in later tasks, once the terminal is there.
    // The transfers are made before the session client, which reports to
    // them from its start.
    this.transfers = this.disposables.add(new FileTransfers(
      {
        panel: byId('transfer'), files: byId('transfer-files') as HTMLInputElement,
        folder: byId('transfer-folder') as HTMLInputElement, dropTarget: byId('terminal'),
      },
      {
        sendInput: (data) => this.client.sendInput(data),
        sendStart: (start) => this.client.sendTransfer(start),
        sendEnd: () => this.client.sendTransfer(undefined),
        writeToTerminal: (data) => this.terminal.write(data),
        unsentBytes: () => this.client.unsentBytes,
        dropRefusal: () => this.dropRefusal(),
        tell: (message) => this.banner.show([message], BANNER_MS),
      },
    ));
    this.overlay = this.disposables.add(new StatusOverlay(byId('status')));
    this.client = new SessionClient(
      (handlers) => new Connection(location.href, handlers),
      {
        write: (data, processed) => {
          if (this.transfers.takeOutput(data)) {
            processed();
            return;
          }
          this.terminal.write(data, processed);
          this.saveScreenWhenQuiet();
        },
        transferData: (data, consumed) => this.transfers.transferData(data, consumed),
        transferState: (state) => this.transfers.transferState(state),
        size: () => this.fit.claimFittingSize(),
        sessionStarted: (hello, predecessor) => this.sessionStarted(hello, predecessor),
        sizeChanged: (columns, rows) => this.takeConsoleSize(columns, rows),
        presence: (pages) => this.presence.show(pages),
        changed: () => this.showStatus(),
        notice: (lines) => this.showNotice(lines),
      },
      { save: saveSession, forget: forgetSession },
    );
    this.client.oneSession = options.once;
    this.client.consoleReachable = () => consoleAnswers(location.href);
    this.disposables.add(toDisposable(() => {
      clearTimeout(this.quietSave);
      this.client.dispose();
    }));
    const saved = loadSession();
    if (saved) {
      this.client.restore(saved);
    }
    this.client.connect();

    this.links = this.disposables.add(new LinkPrompt(byId('link-prompt'), () => this.terminal.focus()));
    this.banner = this.disposables.add(new Banner(byId('banner')));
    this.terminal = this.disposables.add(new Terminal({
      allowProposedApi: true,
      // OSC 8 links: every scheme reaches the page's rule, which opens only web and mail addresses.
      linkHandler: { activate: (_event, uri) => this.links.show(uri), allowNonHttpProtocols: true },
      cursorStyle: CURSOR.style,
      cursorBlink: CURSOR.blink,
      fontFamily: options.fontFamily,
      fontSize: initial.fontSize,
      scrollback: options.scrollback,
      theme: themes[initial.theme],
    }));
    const container = byId('terminal');
    this.terminal.open(container);

    const unicode = this.disposables.add(new Unicode11Addon());
    this.terminal.loadAddon(unicode);
    this.terminal.unicode.activeVersion = '11';
    this.terminal.loadAddon(this.disposables.add(new WebLinksAddon((_event, uri) => this.links.show(uri))));
    this.disposables.add(handleProgramClipboard(this.terminal, {
      allowed: () => options.clipboardWrites && this.client.acceptsInput,
      write: writeClipboard,
      tell: (message) => this.banner.show([message], BANNER_MS),
    }));
    // In a shared session the console sets the size: the page asks for the
    // size that fits it when that changes (a writer's request sets it).
    this.fit = this.disposables.add(new TerminalFit(this.terminal, container, ({ columns, rows }) => {
      if (this.client.acceptsInput) {
        this.client.sendResize(columns, rows);
      }
    }));
    this.sharedLayout = this.disposables.add(new SharedLayout(this.terminal, container, byId('view-button') as HTMLButtonElement));
    this.presence = this.disposables.add(new PresenceBadge(byId('presence')));
    this.settings = this.disposables.add(new SettingsPanel(this.terminal, initial, themes,
      { button: byId('menu-button'), panel: byId('settings'), help: byId('help') }, () => this.fit.fitNow()));
    this.keyBar = this.disposables.add(new TouchKeyBar(byId('key-bar'), this.terminal, {
      send: (keys) => this.sendTyped(keys),
      paste: () => this.pasteClipboard(),
    }));
    const search = this.search = this.disposables.add(new SearchBar(byId('search'), this.terminal));

    this.terminal.attachCustomKeyEventHandler((event) =>
      !(search.handleKey(event) || this.settings.handleKey(event) || handleClipboardKey(this.terminal, event)));
    this.disposables.add(this.terminal.onData((data) => {
      // Every page of a shared session draws the same output: were each to
      // answer the program's queries, it would get an answer from every
      // page, and each would count as that page typing (taking the size).
      // The console answers them from its own copy of the screen.
      if ((this.client.shared && isTerminalReply(data)) || this.transfers.takeTyped(data)) {
        return;
      }
      this.sendTyped(this.keyBar.transformInput(guardedInput(data, this.terminal.modes.bracketedPasteMode)));
    }));
    this.disposables.add(this.terminal.onBinary((data) => this.client.sendInput(binaryStringBytes(data))));
    this.disposables.add(this.terminal.onResize(({ cols, rows }) => {
      this.dropStaleSelection();
      if (!this.client.shared) {
        this.client.sendResize(cols, rows);
      }
    }));
    this.disposables.add(this.terminal.onTitleChange((title) => {
      this.programTitle = title;
      this.showTitle();
    }));
    this.disposables.add(listen(window, 'keydown', (event) => this.onKeyDown(event), { capture: true }));
    this.disposables.add(listen(window, 'beforeunload', (event) => this.warnBeforeLeaving(event)));
    this.disposables.add(listen(window, 'pagehide', () => this.saveScreen()));
    // Signs that the network may be back: try at once rather than at the next retry.
    this.disposables.add(listen(window, 'online', () => this.client.reconnectNow()));
    this.disposables.add(listen(window, 'focus', () => this.client.reconnectNow()));
    this.disposables.add(listen(document, 'visibilitychange', () => {
      if (document.visibilityState === 'hidden') {
        this.saveScreen();
      } else {
        this.client.reconnectNow();
      }
    }));
    document.fonts?.ready.then(() => this.fit.fitNow());

    this.renderer = this.disposables.add(new Renderer(this.terminal));
    this.renderer.ready.then(laterAddons).then((addons) => this.useLaterAddons(addons), (error: unknown) => {
      console.error(`pelicorn: ${errorMessage(error)}: no pictures, finding or saving the screen`);
    });
    if (saved) {
      this.drawSavedScreen(saved);
    }
    this.terminal.focus();
  }

  get state(): SessionState {
    return this.client.state;
  }

  get rendererKind(): RendererKind {
    return this.renderer.kind;
  }

  /** The renderer, once it is chosen (after the first output is drawn). */
  get rendererChosen(): Promise<RendererKind> {
    return this.renderer.ready.then(() => this.renderer.kind);
  }

  get exitStatus(): number | undefined {
    return this.client.exitStatus;
  }

  dispose(): void {
    this.disposed = true;
    this.disposables.dispose();
  }

  /** The addons of the later script, once the first output is on screen. */
  private useLaterAddons(addons: LaterAddons): void {
    if (this.disposed) {
      return;
    }
    const serializer = this.disposables.add(new addons.SerializeAddon());
    this.terminal.loadAddon(serializer);
    this.serializer = serializer;
    this.terminal.loadAddon(this.disposables.add(new addons.ImageAddon(IMAGE_LIMITS)));
    this.search.useAddon(new addons.SearchAddon());
  }

  private sessionStarted(hello: HelloEvent, predecessor: Predecessor): void {
    if (predecessor === 'lost') {
      this.keepOldScreenAboveDivider();
    } else if (predecessor === 'ended') {
      this.resetTerminal(); // a new command: the previous one's screen is history
    }
    this.helloTitle = hello.title || DEFAULT_TITLE;
    this.programTitle = '';
    this.setReadOnly(!hello.writable, hello.shared);
    this.transfers.setAllowed(hello.writable && operatorOptions.fileTransfer);
    this.followConsoleSize(hello);
    this.terminal.focus();
  }

  /** A shared session's terminal is drawn at the console's size; any other fits the page. */
  private followConsoleSize(hello: HelloEvent): void {
    this.fit.setFollowsConsole(hello.shared);
    this.sharedLayout.setActive(hello.shared);
    if (hello.shared) {
      this.takeConsoleSize(hello.columns, hello.rows);
    } else {
      this.presence.hide();
    }
  }

  /** Resizes the terminal to the console's size once the output sent before it is drawn, at the size it was meant for. */
  private takeConsoleSize(columns: number, rows: number): void {
    this.terminal.write(NOTHING, () => {
      if (!this.disposed) {
        this.terminal.resize(terminalExtent(columns), terminalExtent(rows));
      }
    });
  }

  /**
   * A new session where the page showed another: its text stays, as plain
   * history above a line that says so, and the terminal's modes start afresh.
   */
  private keepOldScreenAboveDivider(): void {
    const lines = normalBufferText(this.terminal, SAVED_SCROLLBACK_LINES);
    this.resetTerminal();
    const divider = '── a new session: the previous one ended, or its console is gone ──';
    const history = lines.length > 0 ? `${lines.join('\r\n')}\r\n` : '';
    this.terminal.write(`${history}\x1b[2m${divider}\x1b[0m\r\n`);
  }

  /** A full reset, the cursor's style included, which a program sets in the terminal's options. */
  private resetTerminal(): void {
    this.terminal.reset();
    this.terminal.options.cursorStyle = CURSOR.style;
    this.terminal.options.cursorBlink = CURSOR.blink;
  }

  private showStatus(): void {
    if (this.client.state !== 'live') {
      this.transfers.connectionLost();
    }
    this.showTitle();
    const card = this.client.statusCard();
    if (!card) {
      this.overlay.hide();
      return;
    }
    this.overlay.show(card.lines, card.action && this.cardAction(card.action));
  }

  private cardAction(action: NonNullable<StatusCard['action']>): OverlayAction {
    switch (action) {
      case 'reconnect':
        return { label: 'Reconnect now', run: () => this.client.reconnectNow() };
      case 'new-session':
        return { label: this.client.state === 'exited' ? 'Start it again' : 'Start a new session', run: () => this.client.startNewSession() };
      case 'reload':
        return { label: 'Reload', run: () => location.reload() };
    }
  }

  /** A notice leaves the terminal live: a line at the foot of the page until the next key. */
  private showNotice(lines: string[]): void {
    this.banner.show(lines);
  }

  private showTitle(): void {
    const title = this.programTitle || this.helloTitle;
    document.title = this.client.reconnecting ? RECONNECTING_TITLE_MARKER + title : title;
  }

  /** Shows the screen saved before a reload; the resume continues from it. */
  private drawSavedScreen(saved: SavedSession): void {
    if (saved.columns && saved.rows) {
      // A shared session's screen, at the console's size: drawn at that size
      // until the hello says the size now.
      this.fit.setFollowsConsole(true);
      this.sharedLayout.setActive(true);
      this.terminal.resize(terminalExtent(saved.columns), terminalExtent(saved.rows));
    }
    if (saved.screen) {
      this.terminal.write(saved.screen);
    }
  }

  private saveScreenWhenQuiet(): void {
    clearTimeout(this.quietSave);
    this.quietSave = setTimeout(() => this.saveScreen(), SAVE_WHEN_QUIET_MS);
  }

  /** Saves the screen, with every mode it is in, and the offset it shows, for a reload or a discarded tab. */
  private saveScreen(): void {
    const point = this.client.savePoint();
    if (!point || !this.serializer) {
      return;
    }
    const screen = this.serializer.serialize({ scrollback: SAVED_SCROLLBACK_LINES })
      + screenModes(this.terminal, { cursorStyle: CURSOR.style, cursorBlink: CURSOR.blink });
    const size = this.client.shared ? { columns: this.terminal.cols, rows: this.terminal.rows } : {};
    saveSession({ ...point, screen, ...size });
  }

  private onKeyDown(event: KeyboardEvent): void {
    if (event.isComposing) {
      return;
    }
    if (this.client.canStartAgain && event.key === 'Enter') {
      event.preventDefault();
      event.stopPropagation();
      this.client.startNewSession();
      return;
    }
    this.client.reconnectNow();
  }

  /** Why dropped files cannot go up now: `trz` is typed at the shell's prompt, which a program in the terminal hides. */
  private dropRefusal(): string | undefined {
    if (this.terminal.buffer.active.type === 'alternate') {
      return 'A full-screen program holds the terminal: drop the files once the shell shows its prompt.';
    }
    if (this.client.jobRunning) {
      return 'A program is running in the terminal: drop the files once the shell shows its prompt.';
    }
    return undefined;
  }

  private warnBeforeLeaving(event: BeforeUnloadEvent): void {
    // Only a job the command started is lost by leaving: the session itself
    // comes back after a reload.
    if (this.client.jobRunning) {
      event.preventDefault();
      // Older browsers show the warning only when returnValue is set.
      event.returnValue = '';
    }
  }

  /**
   * A selection whose text the terminal has cleared (`clear` after a search
   * found something) is gone from xterm.js's model but not from its
   * renderer, which draws it again on a resize as a bar over the new text:
   * clearing it says so to the renderer too.
   */
  private dropStaleSelection(): void {
    if (!this.terminal.hasSelection()) {
      this.terminal.clearSelection();
    }
  }

  /** Turns typing off for a read-only console or a viewer of a shared session; selecting and copying still work. */
  private setReadOnly(readOnly: boolean, shared: boolean): void {
    this.terminal.options.disableStdin = readOnly;
    this.keyBar.setEnabled(!readOnly);
    const badge = byId('read-only');
    badge.hidden = !readOnly;
    badge.textContent = shared ? 'view only' : 'read-only';
    badge.title = shared ? 'You watch this shared session: what you type is not sent' : 'This console ignores what you type';
  }

  /** The key bar's paste: the clipboard's text, with the person's permission, pasted as any paste is. */
  private pasteClipboard(): void {
    Promise.resolve().then(() => clipboard().readText()).then(
      (text) => this.terminal.paste(text),
      (error: unknown) => this.banner.show([`Nothing was pasted: ${errorMessage(error)}.`], BANNER_MS),
    );
  }

  private sendTyped(data: string): void {
    this.client.sendInput(textEncoder.encode(data));
  }
}

/** The browser's clipboard, which it gives only to https pages and localhost. */
function clipboard(): Clipboard {
  if (!navigator.clipboard || !window.isSecureContext) {
    throw new Error('this page may not use the clipboard (it needs https, or localhost)');
  }
  return navigator.clipboard;
}

/** Puts a program's text on the clipboard. */
async function writeClipboard(text: string): Promise<void> {
  await clipboard().writeText(text);
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** The text of the normal buffer, its last `maxLines` lines without the empty ones at the end, wrapped lines joined. */
function normalBufferText(terminal: Terminal, maxLines: number): string[] {
  const buffer = terminal.buffer.normal;
  const lines: string[] = [];
  for (let row = 0; row < buffer.length; row++) {
    const line = buffer.getLine(row);
    if (!line) {
      continue;
    }
    const text = line.translateToString(true);
    if (line.isWrapped && lines.length > 0) {
      lines[lines.length - 1] += text;
    } else {
      lines.push(text);
    }
  }
  while (lines.length > 0 && lines[lines.length - 1] === '') {
    lines.pop();
  }
  return lines.slice(-maxLines);
}

declare global {
  interface Window {
    /** The page's parts, for tests and for poking at from the console. */
    pelicorn: ConsolePage;
  }
}

window.pelicorn = new ConsolePage(operatorOptions);

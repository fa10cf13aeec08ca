import { Terminal, type IDisposable, type ITheme } from '@xterm/xterm';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { Backoff } from './backoff';
import { handleClipboardKey } from './clipboard-keys';
import { Connection, socketUrl } from './connection';
import { DisposableStore, listen, toDisposable } from './disposables';
import { TerminalFit } from './fit';
import { OutputAcknowledger } from './flow-control';
import { TouchKeyBar } from './key-bar';
import { openLink } from './links';
import type { ServerEvent } from './protocol';
import { Renderer, type RendererKind } from './renderer';
import { SearchBar } from './search-bar';
import { StatusOverlay } from './status-overlay';

/** Where the page is with its session: the overlay and the input follow it. */
type SessionState = 'connecting' | 'live' | 'exited' | 'lost';

const THEME: ITheme = {
  background: '#1b1d23',
  foreground: '#d8dee9',
  cursor: '#f0f0f0',
  selectionBackground: '#4c566a',
};

const FONT_FAMILY = '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, "Noto Sans Mono", monospace';
const FONT_SIZE_PX = 15;
const SCROLLBACK_LINES = 10_000;
const ONE_SECOND_MS = 1000;
const DEFAULT_TITLE = 'pelicorn';

const textEncoder = new TextEncoder();

function byId(id: string): HTMLElement {
  const element = document.getElementById(id);
  if (!element) {
    throw new Error(`the page lacks its #${id} element`);
  }
  return element;
}

/** Bytes of a binary string, as xterm.js reports some mouse events. */
function binaryStringBytes(data: string): Uint8Array {
  return Uint8Array.from(data, (character) => character.charCodeAt(0));
}

/** The terminal page: one xterm.js terminal attached to the console's sessions, one after another. */
class ConsolePage implements IDisposable {
  readonly terminal: Terminal;
  private readonly disposables = new DisposableStore();
  private readonly overlay: StatusOverlay;
  private readonly renderer: Renderer;
  private readonly fit: TerminalFit;
  private readonly keyBar: TouchKeyBar;
  private readonly backoff = new Backoff();
  private connection: Connection | undefined;
  private acknowledger: OutputAcknowledger | undefined;
  private sessionState: SessionState = 'connecting';
  private sessionsStarted = 0;
  private helloTitle = DEFAULT_TITLE;
  private readOnly = false;
  private lastExitStatus: number | undefined;
  private reconnectTimer: ReturnType<typeof setInterval> | undefined;
  private disposed = false;

  constructor() {
    this.terminal = this.disposables.add(new Terminal({
      allowProposedApi: true,
      cursorBlink: true,
      fontFamily: FONT_FAMILY,
      fontSize: FONT_SIZE_PX,
      scrollback: SCROLLBACK_LINES,
      theme: THEME,
    }));
    const container = byId('terminal');
    this.terminal.open(container);

    const unicode = this.disposables.add(new Unicode11Addon());
    this.terminal.loadAddon(unicode);
    this.terminal.unicode.activeVersion = '11';
    this.terminal.loadAddon(this.disposables.add(new WebLinksAddon(openLink)));
    this.renderer = this.disposables.add(new Renderer(this.terminal, THEME.background!));
    this.fit = this.disposables.add(new TerminalFit(this.terminal, container));
    this.keyBar = this.disposables.add(new TouchKeyBar(byId('key-bar'), this.terminal, (keys) => this.sendTyped(keys)));
    const search = this.disposables.add(new SearchBar(byId('search'), this.terminal));
    this.overlay = this.disposables.add(new StatusOverlay(byId('status')));

    this.terminal.attachCustomKeyEventHandler((event) => !(search.handleKey(event) || handleClipboardKey(this.terminal, event)));
    this.disposables.add(this.terminal.onData((data) => this.sendTyped(this.keyBar.transformInput(data))));
    this.disposables.add(this.terminal.onBinary((data) => this.sendInput(binaryStringBytes(data))));
    this.disposables.add(this.terminal.onResize(({ cols, rows }) => this.connection?.sendResize(cols, rows)));
    this.disposables.add(this.terminal.onTitleChange((title) => this.setTitle(title)));
    this.disposables.add(listen(window, 'keydown', (event) => this.reconnectOnEnter(event), { capture: true }));
    this.disposables.add(listen(window, 'beforeunload', (event) => this.warnBeforeLeaving(event)));
    this.disposables.add(toDisposable(() => this.closeConnection()));
    document.fonts?.ready.then(() => this.fit.fitNow());

    // The renderer check draws into the terminal: the session's output waits for it.
    this.renderer.ready.then(() => this.disposed || this.connect());
    this.terminal.focus();
  }

  get state(): SessionState {
    return this.sessionState;
  }

  get rendererKind(): RendererKind {
    return this.renderer.kind;
  }

  get exitStatus(): number | undefined {
    return this.lastExitStatus;
  }

  dispose(): void {
    this.disposed = true;
    this.disposables.dispose();
  }

  private connect(): void {
    this.closeConnection();
    this.sessionState = 'connecting';
    const connection = new Connection(socketUrl(location.href), {
      onOpen: () => connection.sendResize(this.terminal.cols, this.terminal.rows),
      onEvent: (event) => this.handleEvent(event),
      onClose: (reason) => this.handleClose(reason),
    });
    this.connection = connection;
    this.acknowledger = new OutputAcknowledger((byteCount) => connection.sendAck(byteCount));
  }

  private closeConnection(): void {
    clearInterval(this.reconnectTimer);
    this.connection?.dispose();
    this.connection = undefined;
    this.acknowledger = undefined;
  }

  private handleEvent(event: ServerEvent): void {
    switch (event.kind) {
      case 'hello':
        this.startSession(event.writable, event.title);
        break;
      case 'output':
        this.terminal.write(event.data, this.acknowledger?.writeCallback(event.data.length));
        break;
      case 'exit':
        this.endSession(event.status);
        break;
    }
  }

  private startSession(writable: boolean, title: string): void {
    // Each session runs a new command: the previous one's screen is history.
    if (this.sessionsStarted++ > 0) {
      this.terminal.reset();
    }
    this.sessionState = 'live';
    this.backoff.reset();
    this.helloTitle = title || DEFAULT_TITLE;
    this.setTitle('');
    this.setReadOnly(!writable);
    this.overlay.hide();
    this.terminal.focus();
  }

  private endSession(status: number): void {
    this.sessionState = 'exited';
    this.lastExitStatus = status;
    this.overlay.show(
      [`The command exited with status ${status}.`, 'Press Enter to reconnect.'],
      { label: 'Reconnect', run: () => this.connect() },
    );
  }

  private handleClose(reason: string): void {
    if (this.sessionState === 'exited') {
      return;
    }
    const everConnected = this.sessionsStarted > 0;
    this.sessionState = 'lost';
    this.scheduleReconnect(everConnected ? 'The connection to the console was lost' : 'Cannot reach the console', reason);
  }

  private scheduleReconnect(what: string, reason: string): void {
    const headline = reason ? `${what}: ${reason}.` : `${what}.`;
    let secondsLeft = Math.ceil(this.backoff.next() / ONE_SECOND_MS);
    const showCountdown = () => this.overlay.show(
      [headline, `Reconnecting in ${secondsLeft} s…`],
      { label: 'Reconnect now', run: () => this.connect() },
    );
    showCountdown();
    clearInterval(this.reconnectTimer);
    this.reconnectTimer = setInterval(() => {
      secondsLeft--;
      if (secondsLeft > 0) {
        showCountdown();
      } else {
        this.overlay.show([headline, 'Reconnecting…']);
        this.connect();
      }
    }, ONE_SECOND_MS);
  }

  private reconnectOnEnter(event: KeyboardEvent): void {
    if (this.sessionState === 'exited' && event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      event.stopPropagation();
      this.connect();
    }
  }

  private warnBeforeLeaving(event: BeforeUnloadEvent): void {
    if (this.sessionState === 'live') {
      event.preventDefault();
      // Older browsers show the warning only when returnValue is set.
      event.returnValue = '';
    }
  }

  private setTitle(programTitle: string): void {
    document.title = programTitle || this.helloTitle;
  }

  private setReadOnly(readOnly: boolean): void {
    this.readOnly = readOnly;
    this.terminal.options.disableStdin = readOnly;
    byId('read-only').hidden = !readOnly;
  }

  private sendTyped(data: string): void {
    this.sendInput(textEncoder.encode(data));
  }

  private sendInput(bytes: Uint8Array): void {
    if (this.sessionState === 'live' && !this.readOnly) {
      this.connection?.sendInput(bytes);
    }
  }
}

declare global {
  interface Window {
    /** The page's parts, for tests and for poking at from the console. */
    pelicorn: ConsolePage;
  }
}

window.pelicorn = new ConsolePage();

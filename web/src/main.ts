import { Terminal, type IDisposable } from '@xterm/xterm';
import { SerializeAddon } from '@xterm/addon-serialize';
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
import { operatorOptions } from './operator-options';
import { CLOSE_HUNG_UP, CLOSE_OUTDATED_PAGE, CLOSE_TAKEN_OVER, type ServerEvent } from './protocol';
import { Renderer, type RendererKind } from './renderer';
import { SearchBar } from './search-bar';
import { forgetSession, loadSession, saveSession } from './session-store';
import { StatusOverlay } from './status-overlay';

/** Where the page is with its session: the overlay and the input follow it. */
type SessionState = 'connecting' | 'live' | 'exited' | 'lost' | 'taken-over' | 'hung-up' | 'outdated';

/** The session this page shows, and how far its output has come. */
interface SessionPosition {
  token: Uint8Array;
  /** Output bytes handed to the terminal: where a resume continues. */
  received: number;
  /** Output bytes the terminal has processed: what its screen shows. */
  processed: number;
}

const ONE_SECOND_MS = 1000;
const DEFAULT_TITLE = operatorOptions.title ?? 'pelicorn';
/** How long the console holds a session without a page (docs/protocol.md). */
const SESSION_GRACE_MS = 60_000;
/** Typing kept while reconnecting, sent once the session is back. */
const MAX_HELD_INPUT_BYTES = 64 * 1024;
/** Scrollback lines saved with the screen for a reload. */
const SAVED_SCROLLBACK_LINES = 1000;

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
  private readonly serializer = new SerializeAddon();
  private position: SessionPosition | undefined;
  private lostAt = 0;
  private heldInput: Uint8Array[] = [];
  private heldInputBytes = 0;
  private inputRefused = false;
  private reconnectHeadline = '';
  private reconnectAttempt = '';
  private disposed = false;

  constructor() {
    this.terminal = this.disposables.add(new Terminal({
      allowProposedApi: true,
      cursorBlink: true,
      fontFamily: operatorOptions.fontFamily,
      fontSize: operatorOptions.fontSize,
      scrollback: operatorOptions.scrollback,
      theme: operatorOptions.theme,
    }));
    const container = byId('terminal');
    this.terminal.open(container);

    const unicode = this.disposables.add(new Unicode11Addon());
    this.terminal.loadAddon(unicode);
    this.terminal.unicode.activeVersion = '11';
    this.terminal.loadAddon(this.disposables.add(new WebLinksAddon(openLink)));
    this.terminal.loadAddon(this.disposables.add(this.serializer));
    this.renderer = this.disposables.add(new Renderer(this.terminal, operatorOptions.theme.background!));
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
    this.disposables.add(listen(window, 'pagehide', () => this.saveScreen()));
    this.disposables.add(listen(document, 'visibilitychange', () => {
      if (document.visibilityState === 'hidden') {
        this.saveScreen();
      }
    }));
    this.disposables.add(toDisposable(() => this.closeConnection()));
    document.fonts?.ready.then(() => this.fit.fitNow());

    // The renderer check draws into the terminal: the saved screen and the
    // session's output wait for it.
    this.renderer.ready.then(() => {
      if (!this.disposed) {
        this.restoreSavedSession();
        this.connect();
      }
    });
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
      onOpen: () => {
        const position = this.position;
        connection.sendAttach(position && { token: position.token, offset: position.received });
        connection.sendResize(this.terminal.cols, this.terminal.rows);
      },
      onEvent: (event) => this.handleEvent(event),
      onClose: (code, reason) => this.handleClose(code, reason),
      onOutdatedServer: () => this.showOutdated('The console is older than this page: reload it to get the console’s own page.'),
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
        this.startSession(event);
        break;
      case 'output':
        this.writeOutput(event.data);
        break;
      case 'exit':
        this.endSession(event.status);
        break;
    }
  }

  private startSession(hello: Extract<ServerEvent, { kind: 'hello' }>): void {
    // A new session runs a new command: the previous one's screen is history.
    // A resumed one goes on from the screen the page has (after a gap, the
    // server makes full-screen programs redraw it).
    const screenShown = this.sessionsStarted++ > 0 || this.position !== undefined;
    if (!hello.resumed && screenShown) {
      this.terminal.reset();
    }
    this.position = { token: hello.token, received: hello.offset, processed: hello.offset };
    saveSession({ token: hello.token, offset: hello.offset });
    this.sessionState = 'live';
    this.backoff.reset();
    this.helloTitle = hello.title || DEFAULT_TITLE;
    this.setTitle('');
    this.setReadOnly(!hello.writable);
    this.overlay.hide();
    this.terminal.focus();
    this.sendHeldInput(hello.resumed);
  }

  private writeOutput(data: Uint8Array): void {
    const position = this.position;
    const acknowledge = this.acknowledger?.writeCallback(data.length);
    if (position) {
      position.received += data.length;
    }
    this.terminal.write(data, () => {
      if (position) {
        position.processed += data.length;
      }
      acknowledge?.();
    });
  }

  private endSession(status: number): void {
    this.sessionState = 'exited';
    this.lastExitStatus = status;
    this.position = undefined;
    forgetSession();
    this.overlay.show(
      [`The command exited with status ${status}.`, 'Press Enter to reconnect.'],
      { label: 'Reconnect', run: () => this.connect() },
    );
  }

  private handleClose(code: number, reason: string): void {
    if (this.sessionState === 'exited') {
      return;
    }
    if (code === CLOSE_TAKEN_OVER) {
      this.showTakenOver(reason);
      return;
    }
    if (code === CLOSE_HUNG_UP) {
      this.showHungUp(reason);
      return;
    }
    if (code === CLOSE_OUTDATED_PAGE) {
      this.showOutdated(`${reason}.`);
      return;
    }
    if (this.sessionState === 'live') {
      this.lostAt = Date.now();
    }
    const everConnected = this.sessionsStarted > 0;
    this.sessionState = 'lost';
    this.scheduleReconnect(everConnected ? 'The connection to the console was lost' : 'Cannot reach the console', reason);
  }

  private scheduleReconnect(what: string, reason: string): void {
    this.reconnectHeadline = reason ? `${what}: ${reason}.` : `${what}.`;
    let secondsLeft = Math.ceil(this.backoff.next() / ONE_SECOND_MS);
    this.reconnectAttempt = `Reconnecting in ${secondsLeft} s…`;
    this.showReconnecting();
    clearInterval(this.reconnectTimer);
    this.reconnectTimer = setInterval(() => {
      secondsLeft--;
      this.reconnectAttempt = secondsLeft > 0 ? `Reconnecting in ${secondsLeft} s…` : 'Reconnecting…';
      this.showReconnecting();
      if (secondsLeft <= 0) {
        this.connect();
      }
    }, ONE_SECOND_MS);
  }

  private showReconnecting(): void {
    this.overlay.show(
      [this.reconnectHeadline, this.reconnectAttempt, ...this.heldSessionLines()],
      { label: 'Reconnect now', run: () => this.connect() },
    );
  }

  /** What the overlay says of the session while reconnecting: how long it is held, what is typed. */
  private heldSessionLines(): string[] {
    if (!this.position) {
      return [];
    }
    const heldMs = this.lostAt + SESSION_GRACE_MS - Date.now();
    const lines = [heldMs > 0
      ? `The console holds the session for ${Math.ceil(heldMs / ONE_SECOND_MS)} s more.`
      : 'The console may have ended the session: a new one starts if so.'];
    if (this.inputRefused) {
      lines.push(`Typing is not kept beyond ${MAX_HELD_INPUT_BYTES / 1024} KiB: later keys were not sent.`);
    } else if (this.heldInputBytes > 0) {
      lines.push(`${this.heldInputBytes} bytes typed will be sent once the session is back.`);
    }
    return lines;
  }

  private showTakenOver(reason: string): void {
    this.sessionState = 'taken-over';
    this.closeConnection();
    this.overlay.show(
      [`${reason || 'Another page took this session over'}.`],
      { label: 'Start a new session', run: () => this.startNewSession() },
    );
  }

  /** The console ended the session for one of its limits (idle timeout, session time): say which. */
  private showHungUp(reason: string): void {
    this.sessionState = 'hung-up';
    this.closeConnection();
    this.position = undefined;
    forgetSession();
    const sentence = reason ? `${reason[0].toUpperCase()}${reason.slice(1)}.` : 'The console ended the session.';
    this.overlay.show([sentence], { label: 'Start a new session', run: () => this.startNewSession() });
  }

  private showOutdated(message: string): void {
    this.sessionState = 'outdated';
    this.closeConnection();
    this.overlay.show([message], { label: 'Reload', run: () => location.reload() });
  }

  private startNewSession(): void {
    this.position = undefined;
    forgetSession();
    this.connect();
  }

  /** Shows the screen saved before a reload; the resume continues from it. */
  private restoreSavedSession(): void {
    const saved = loadSession();
    if (!saved) {
      return;
    }
    this.position = { token: saved.token, received: saved.offset, processed: saved.offset };
    if (saved.screen) {
      this.terminal.write(saved.screen);
    }
  }

  /** Saves the screen with the offset it shows, for a reload or a discarded tab. */
  private saveScreen(): void {
    const position = this.position;
    if (!position || this.sessionState === 'exited') {
      return;
    }
    saveSession({
      token: position.token,
      offset: position.processed,
      screen: this.serializer.serialize({ scrollback: SAVED_SCROLLBACK_LINES }),
    });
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
    if (this.readOnly) {
      return;
    }
    if (this.sessionState === 'live') {
      this.connection?.sendInput(bytes);
    } else if ((this.sessionState === 'lost' || this.sessionState === 'connecting') && this.position) {
      this.holdInput(bytes);
    }
  }

  /** Keeps typing while reconnecting, up to a bound; beyond it, says plainly that keys are dropped. */
  private holdInput(bytes: Uint8Array): void {
    if (this.inputRefused || this.heldInputBytes + bytes.length > MAX_HELD_INPUT_BYTES) {
      this.inputRefused = true;
    } else {
      this.heldInput.push(bytes);
      this.heldInputBytes += bytes.length;
    }
    if (this.sessionState === 'lost') {
      this.showReconnecting();
    }
  }

  /** Sends what was typed while reconnecting to the resumed session; a new session does not get it. */
  private sendHeldInput(resumed: boolean): void {
    const held = this.heldInput;
    const refused = this.inputRefused;
    this.heldInput = [];
    this.heldInputBytes = 0;
    this.inputRefused = false;
    if (held.length === 0) {
      return;
    }
    if (!resumed) {
      this.overlay.show(
        ['The session had ended, so what was typed while reconnecting was not sent to the new one.'],
        { label: 'OK', run: () => this.overlay.hide() },
      );
      return;
    }
    for (const bytes of held) {
      this.connection?.sendInput(bytes);
    }
    if (refused) {
      this.overlay.show(
        [`Only the first ${MAX_HELD_INPUT_BYTES / 1024} KiB typed while reconnecting were sent.`],
        { label: 'OK', run: () => this.overlay.hide() },
      );
    }
  }
}

declare global {
  interface Window {
    /** The page's parts, for tests and for poking at from the console. */
    pelicorn: ConsolePage;
  }
}

// The margin around the terminal, and the browser's own scroll bars, go with the theme.
document.body.style.background = operatorOptions.theme.background ?? '';
document.documentElement.style.colorScheme = operatorOptions.light ? 'light' : 'dark';
window.pelicorn = new ConsolePage();

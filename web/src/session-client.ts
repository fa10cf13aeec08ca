// The page's session with the console, apart from its DOM: the connection,
// how far the output has come, reconnecting, typing held meanwhile, and what
// the page should tell its user. The page (main.ts) gives it a view to write
// output to and draws what it reports; the unit tests (web/test/) drive it
// with a connection of their own.
import { Backoff } from './backoff';
import type { ConnectionHandlers } from './connection';
import { OutputAcknowledger } from './flow-control';
import {
  CLOSE_HUNG_UP, CLOSE_NORMAL, CLOSE_OUTDATED_PAGE, CLOSE_TAKEN_OVER, REASON_STOPPING, type HelloEvent, type PresentPage,
  type ServerEvent, type TransferStart, type TransferState,
} from './protocol';
import type { SavedSession } from './session-store';

/** Where the page is with its session: the status card and the input follow it. */
export type SessionState = 'connecting' | 'live' | 'exited' | 'lost' | 'taken-over' | 'hung-up' | 'outdated';

/** What the client needs of a connection (connection.ts's, or a test's). */
export interface SessionConnection {
  sendAttach(resume?: { token: Uint8Array; offset: number }): void;
  sendResize(columns: number, rows: number): void;
  sendAck(byteCount: number): void;
  sendInput(data: Uint8Array): void;
  sendTransfer(start: TransferStart | undefined): void;
  readonly unsentBytes: number;
  dispose(): void;
}

export type OpenConnection = (handlers: ConnectionHandlers) => SessionConnection;

/** Where the client keeps the tab's session for a reload (session-store.ts). */
export interface SessionKeeper {
  save(session: SavedSession): void;
  forget(): void;
}

/**
 * What a new session follows: nothing (the first, or a resumed one), a
 * session that ended (its command exited, or the user left it), or one that
 * was lost and did not come back (the console ended it meanwhile).
 */
export type Predecessor = 'none' | 'ended' | 'lost';

/** What the client asks of the page. */
export interface SessionView {
  /** Hands output to the terminal; `processed` is called once the terminal has parsed it. */
  write(data: Uint8Array, processed: () => void): void;
  /** The size that fits the page, sent with every attach. */
  size(): { columns: number; rows: number };
  /** A session is live, after `predecessor`. */
  sessionStarted(hello: HelloEvent, predecessor: Predecessor): void;
  /** A shared session's terminal took this size, after the output written so far. */
  sizeChanged(columns: number, rows: number): void;
  /** The pages attached to the shared session now. */
  presence(pages: PresentPage[]): void;
  /** The state, the status card or the title marker changed: draw them again. */
  changed(): void;
  /** A message for the user that stays until dismissed. */
  notice(lines: string[]): void;
  /** The command's output while this page owns a transfer, for the protocol's library; `consumed` once it took it in. */
  transferData(data: Uint8Array, consumed: () => void): void;
  /** What the console says of this page's transfer. */
  transferState(state: TransferState): void;
}

/** The card over the terminal: what to say, and what its button does. */
export interface StatusCard {
  lines: string[];
  action?: 'reconnect' | 'new-session' | 'reload';
}

/** The session this page shows, and how far its output has come. */
interface SessionPosition {
  token: Uint8Array;
  /** Output bytes handed to the terminal: where a resume continues. */
  received: number;
  /** Output bytes the terminal has processed: what its screen shows. */
  processed: number;
}

/** What the page says when it asked to resume a session and the console started a new one. */
export const NEW_SESSION_NOTICE = 'This is a new session: the previous one ended, or its console is gone.';

/** Typing kept while reconnecting, sent once the session is back. */
export const MAX_HELD_INPUT_BYTES = 64 * 1024;
/** What the page assumes of the console's grace period until a hello says (docs/protocol.md). */
const DEFAULT_GRACE_MS = 60_000;
/** An attempt that has not opened by then is given up (a network that swallows packets). */
const CONNECT_TIMEOUT_MS = 5000;
/** An attempt this old is started afresh when the user or the browser says the network is back. */
const STALE_ATTEMPT_MS = 1000;
const ONE_SECOND_MS = 1000;
/** However late a failed attempt ends, the card says so for this long before the next. */
const MIN_RETRY_DELAY_MS = 100;

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export class SessionClient {
  private connection: SessionConnection | undefined;
  private acknowledger: OutputAcknowledger | undefined;
  private sessionState: SessionState = 'connecting';
  private position: SessionPosition | undefined;
  private graceMs = DEFAULT_GRACE_MS;
  private sessionsStarted = 0;
  private lastExitStatus: number | undefined;
  private closeReason = '';
  /** When the live connection was lost (0: it was not). */
  private lostAt = 0;
  /** The console said it stopped: it ended the session with it. */
  private consoleStopped = false;
  private attemptStartedAt = 0;
  private nextAttemptAt = 0;
  private readonly backoff: Backoff;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private tickTimer: ReturnType<typeof setInterval> | undefined;
  private attemptTimer: ReturnType<typeof setTimeout> | undefined;
  private heldInput: Uint8Array[] = [];
  private heldInputBytes = 0;
  private inputRefused = false;
  private writable = true;
  private sharedSession = false;
  private job = false;
  /** Whether the console serves one session (its page options say so): once it ends, there is no other. */
  oneSession = false;
  /** Whether the console answers a plain request now: asked before each attempt to get a lost session back. */
  consoleReachable: (() => Promise<boolean>) | undefined;
  /** Counts attempts, so that a probe's late answer for an attempt given up is ignored. */
  private attempt = 0;

  constructor(
    private readonly openConnection: OpenConnection,
    private readonly view: SessionView,
    private readonly keeper: SessionKeeper,
    private readonly now: () => number = Date.now,
    random: () => number = Math.random,
  ) {
    this.backoff = new Backoff(random);
  }

  get state(): SessionState {
    return this.sessionState;
  }

  get exitStatus(): number | undefined {
    return this.lastExitStatus;
  }

  /** The console's grace period, as its last hello said. */
  get gracePeriodMs(): number {
    return this.graceMs;
  }

  /** Whether what the user types reaches the command. */
  get acceptsInput(): boolean {
    return this.writable;
  }

  /** Whether the session is shared with other pages, at the size the console says. */
  get shared(): boolean {
    return this.sharedSession;
  }

  /** Whether leaving the page now would leave a running job to be hung up. */
  get jobRunning(): boolean {
    return this.sessionState === 'live' && this.job;
  }

  /** Whether the command exited and the console is there to start it again (Enter does). */
  get canStartAgain(): boolean {
    return this.sessionState === 'exited' && !this.consoleStopped && !this.oneSession;
  }

  /** Whether the page is trying to get its session back (for the title's marker). */
  get reconnecting(): boolean {
    return this.sessionState === 'lost' || (this.sessionState === 'connecting' && this.lostAt > 0);
  }

  /** Continues the session a reload saved; its screen is the page's to show. */
  restore(saved: SavedSession): void {
    this.position = { token: saved.token, received: saved.offset, processed: saved.offset };
    this.graceMs = saved.graceMs ?? this.graceMs;
  }

  /** The session and the offset its screen shows, to save with that screen (none once it exited). */
  savePoint(): SavedSession | undefined {
    const position = this.position;
    if (!position || this.sessionState === 'exited') {
      return undefined;
    }
    return { token: position.token, offset: position.processed, graceMs: this.graceMs };
  }

  connect(): void {
    this.closeConnection();
    this.sessionState = 'connecting';
    this.attemptStartedAt = this.now();
    const probe = this.consoleReachable;
    if (this.lostAt > 0 && probe) {
      // Browsers hold back a WebSocket the longer the more of them failed
      // before: after a long outage, the one that would find the console
      // back would wait seconds. A plain request asks first.
      const attempt = this.attempt;
      this.attemptTimer = setTimeout(() => this.handleClose(0, ''), CONNECT_TIMEOUT_MS);
      void probe().then((reachable) => {
        if (attempt === this.attempt) {
          if (reachable) {
            this.openSocket();
          } else {
            this.handleClose(0, '');
          }
        }
      });
      this.view.changed();
      return;
    }
    this.openSocket();
  }

  private openSocket(): void {
    clearTimeout(this.attemptTimer);
    const connection = this.openConnection({
      onOpen: () => this.attach(connection),
      onEvent: (event) => this.handleEvent(event),
      onClose: (code, reason) => this.handleClose(code, reason),
      onOutdatedServer: () => this.showOutdated('The console is older than this page: reload it to get the console’s own page.'),
    });
    this.connection = connection;
    this.acknowledger = new OutputAcknowledger((byteCount) => connection.sendAck(byteCount));
    this.attemptTimer = setTimeout(() => this.handleClose(0, ''), CONNECT_TIMEOUT_MS);
    this.view.changed();
  }

  /**
   * The network may be back (the browser went online, the tab became visible
   * or focused, the user pressed a key): try now instead of at the next retry.
   */
  reconnectNow(): void {
    const staleAttempt = this.sessionState === 'connecting' && this.lostAt > 0 &&
      this.now() - this.attemptStartedAt >= STALE_ATTEMPT_MS;
    if (this.sessionState === 'lost' || staleAttempt) {
      this.connect();
    }
  }

  /** Leaves the session shown for a new one (after a takeover or an exit). */
  startNewSession(): void {
    this.position = undefined;
    this.keeper.forget();
    this.connect();
  }

  sendResize(columns: number, rows: number): void {
    this.connection?.sendResize(columns, rows);
  }

  /** A transfer the person accepted (`start`), or its end on the page's side (undefined); nothing while disconnected. */
  sendTransfer(start: TransferStart | undefined): void {
    if (this.writable && this.sessionState === 'live') {
      this.connection?.sendTransfer(start);
    }
  }

  /** Bytes handed to the connection and not sent yet. */
  get unsentBytes(): number {
    return this.connection?.unsentBytes ?? 0;
  }

  /** What the user typed: sent, held while reconnecting, or dropped on a read-only console. */
  sendInput(bytes: Uint8Array): void {
    if (!this.writable) {
      return;
    }
    if (this.sessionState === 'live') {
      this.connection?.sendInput(bytes);
    } else if ((this.sessionState === 'lost' || this.sessionState === 'connecting') && this.position && !this.consoleStopped) {
      this.holdInput(bytes);
    }
  }

  /** What the card over the terminal says now; undefined while there is nothing to say. */
  statusCard(): StatusCard | undefined {
    switch (this.sessionState) {
      case 'live':
        return undefined;
      case 'connecting':
        return this.lostAt > 0 || this.consoleStopped ? this.reconnectingCard() : undefined;
      case 'lost':
        return this.reconnectingCard();
      case 'exited':
        return this.endedCard(`The command exited with status ${this.lastExitStatus}.`, 'Press Enter to start it again.');
      case 'taken-over':
        return { lines: [`${capitalized(this.closeReason || 'another page took this session over')}.`], action: 'new-session' };
      case 'hung-up':
        return this.endedCard(`${capitalized(this.closeReason || 'the console ended the session')}.`);
      case 'outdated':
        return { lines: [this.closeReason], action: 'reload' };
    }
  }

  dispose(): void {
    this.closeConnection();
  }

  private attach(connection: SessionConnection): void {
    clearTimeout(this.attemptTimer);
    const position = this.position;
    connection.sendAttach(position && { token: position.token, offset: position.received });
    const { columns, rows } = this.view.size();
    connection.sendResize(columns, rows);
  }

  private closeConnection(): void {
    this.attempt++;
    clearTimeout(this.retryTimer);
    clearTimeout(this.attemptTimer);
    clearInterval(this.tickTimer);
    this.tickTimer = undefined;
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
      case 'screen':
        // The screen as it is now, from a full reset: drawn and acknowledged
        // like output, and the output after it starts at its offset.
        this.writeOutput(event.data, event.offset);
        break;
      case 'size':
        this.view.sizeChanged(event.columns, event.rows);
        break;
      case 'presence':
        this.view.presence(event.pages);
        break;
      case 'exit':
        this.endSession(event.status);
        break;
      case 'job':
        this.job = event.running;
        break;
      case 'transfer-data': {
        // Acknowledged like output, but not part of the session's offsets.
        const acknowledge = this.acknowledger?.writeCallback(event.data.length);
        this.view.transferData(event.data, () => acknowledge?.());
        break;
      }
      case 'transfer-state':
        this.view.transferState(event.state);
        break;
    }
  }

  private startSession(hello: HelloEvent): void {
    // A resumed session goes on from the screen the page has. A new one
    // follows a session the page still showed (lost, and ended by the
    // console meanwhile), or one that was over.
    const predecessor: Predecessor = hello.resumed ? 'none'
      : this.position ? 'lost'
        : this.sessionsStarted > 0 ? 'ended' : 'none';
    this.sessionsStarted++;
    this.position = { token: hello.token, received: hello.offset, processed: hello.offset };
    this.graceMs = hello.graceMs;
    this.keeper.save({ token: hello.token, offset: hello.offset, graceMs: hello.graceMs });
    this.sessionState = 'live';
    this.writable = hello.writable;
    this.sharedSession = hello.shared;
    this.job = false;
    this.lostAt = 0;
    this.consoleStopped = false;
    this.backoff.reset();
    this.view.sessionStarted(hello, predecessor);
    this.sendHeldInput(hello.resumed, predecessor === 'lost');
    this.view.changed();
  }

  /** Output to draw; `offsetAfter` (a screen's) is where the output after it starts, else it follows on. */
  private writeOutput(data: Uint8Array, offsetAfter?: number): void {
    const position = this.position;
    const acknowledge = this.acknowledger?.writeCallback(data.length);
    if (position) {
      position.received = offsetAfter ?? position.received + data.length;
    }
    this.view.write(data, () => {
      if (position) {
        position.processed = offsetAfter ?? position.processed + data.length;
      }
      acknowledge?.();
    });
  }

  private endSession(status: number): void {
    this.sessionState = 'exited';
    this.lastExitStatus = status;
    this.position = undefined;
    this.job = false;
    this.keeper.forget();
    this.view.changed();
  }

  private handleClose(code: number, reason: string): void {
    if (this.sessionState === 'exited' && code === CLOSE_NORMAL && reason === REASON_STOPPING) {
      // A console that serves one session stops once it ends: there is nothing to start again.
      this.closeConnection();
      this.consoleStopped = true;
      this.view.changed();
      return;
    }
    if (this.sessionState === 'exited' || this.sessionState === 'taken-over' || this.sessionState === 'hung-up'
      || this.sessionState === 'outdated') {
      return;
    }
    if (code === CLOSE_TAKEN_OVER) {
      this.closeConnection();
      this.closeReason = reason;
      this.sessionState = 'taken-over';
      this.view.changed();
      return;
    }
    if (code === CLOSE_HUNG_UP) {
      // A limit of the console's (idle timeout, session time) ended the session: nothing to resume.
      this.closeConnection();
      this.closeReason = reason;
      this.sessionState = 'hung-up';
      this.position = undefined;
      this.job = false;
      this.keeper.forget();
      this.view.changed();
      return;
    }
    if (code === CLOSE_OUTDATED_PAGE) {
      this.showOutdated(`${capitalized(reason)}.`);
      return;
    }
    if (code === CLOSE_NORMAL && reason === REASON_STOPPING) {
      // A stopping console ends the sessions it holds: this one will not come back.
      this.consoleStopped = true;
      this.dropHeldInput();
    }
    if (this.sessionState === 'live') {
      this.lostAt = this.now();
    }
    this.closeReason = reason;
    this.sessionState = 'lost';
    this.job = false;
    this.scheduleRetry();
  }

  private scheduleRetry(): void {
    this.closeConnection();
    // Delays run from the start of the attempt that failed (or from the
    // loss), not from its failure: an attempt that took a while to fail must
    // not stretch the time between tries.
    const from = Math.max(this.attemptStartedAt, this.lostAt);
    const sinceLoss = this.lostAt > 0 ? from - this.lostAt : 0;
    this.nextAttemptAt = Math.max(from + this.backoff.next(sinceLoss, this.graceMs), this.now() + MIN_RETRY_DELAY_MS);
    this.retryTimer = setTimeout(() => this.connect(), this.nextAttemptAt - this.now());
    // The card counts down: the seconds to the next attempt and of the grace period.
    this.tickTimer = setInterval(() => this.view.changed(), ONE_SECOND_MS);
    this.view.changed();
  }

  /** The card of a session that is over: what ended it, and how to start another if there can be one. */
  private endedCard(what: string, howToStartAgain?: string): StatusCard {
    if (this.oneSession) {
      return { lines: [what, 'This console served its one session, and has stopped.'], action: 'reload' };
    }
    if (this.consoleStopped) {
      return { lines: [what, 'The console stopped with it: reload the page once it runs again.'], action: 'reload' };
    }
    return { lines: howToStartAgain ? [what, howToStartAgain] : [what], action: 'new-session' };
  }

  private reconnectingCard(): StatusCard {
    const lines: string[] = [];
    if (this.consoleStopped) {
      lines.push('The console stopped, and ended this session with it.');
      lines.push('A new session starts when the console is back.');
    } else if (this.sessionsStarted > 0 || this.lostAt > 0) {
      lines.push(this.closeReason ? `The connection to the console was lost: ${this.closeReason}.` : 'The connection to the console was lost.');
    } else {
      lines.push(this.closeReason ? `Cannot reach the console: ${this.closeReason}.` : 'Cannot reach the console.');
    }
    const secondsToAttempt = Math.ceil((this.nextAttemptAt - this.now()) / ONE_SECOND_MS);
    lines.push(this.sessionState === 'lost' && secondsToAttempt > 1 ? `Reconnecting in ${secondsToAttempt} s…` : 'Reconnecting…');
    if (this.position && !this.consoleStopped) {
      lines.push(...this.heldSessionLines());
    }
    return { lines, action: 'reconnect' };
  }

  /** What the card says of the session while reconnecting: how long it is held, what is typed. */
  private heldSessionLines(): string[] {
    const lines: string[] = [];
    const heldMs = this.lostAt > 0 ? this.lostAt + this.graceMs - this.now() : 0;
    if (this.graceMs === 0) {
      lines.push('The console does not hold sessions without a page: a new one starts.');
    } else if (heldMs > 0) {
      lines.push(`The console holds the session for ${Math.ceil(heldMs / ONE_SECOND_MS)} s more.`);
    } else {
      lines.push(`The console holds a session for ${Math.round(this.graceMs / ONE_SECOND_MS)} s without a page: if this one has ended, a new one starts.`);
    }
    if (this.inputRefused) {
      lines.push(`Typing is not kept beyond ${MAX_HELD_INPUT_BYTES / 1024} KiB: later keys were not sent.`);
    } else if (this.heldInputBytes > 0) {
      lines.push(`${this.heldInputBytes} bytes typed will be sent once the session is back.`);
    }
    return lines;
  }

  private showOutdated(message: string): void {
    this.closeConnection();
    this.closeReason = message;
    this.sessionState = 'outdated';
    this.view.changed();
  }

  /** Keeps typing while reconnecting, up to a bound; beyond it, says plainly that keys are dropped. */
  private holdInput(bytes: Uint8Array): void {
    if (this.inputRefused || this.heldInputBytes + bytes.length > MAX_HELD_INPUT_BYTES) {
      this.inputRefused = true;
    } else {
      this.heldInput.push(bytes);
      this.heldInputBytes += bytes.length;
    }
    this.view.changed();
  }

  private dropHeldInput(): void {
    this.heldInput = [];
    this.heldInputBytes = 0;
    this.inputRefused = false;
  }

  /**
   * Sends what was typed while reconnecting to the resumed session; a new
   * session does not get it. A page that asked for its session and got a
   * new one says so, whatever the reason (the command ended meanwhile, the
   * console restarted, a balancer sent the page to another console).
   */
  private sendHeldInput(resumed: boolean, replacesLostSession: boolean): void {
    const held = this.heldInput;
    const refused = this.inputRefused;
    this.dropHeldInput();
    if (!resumed) {
      const lines = replacesLostSession ? [NEW_SESSION_NOTICE] : [];
      if (held.length > 0) {
        lines.push('What was typed while reconnecting was not sent to it.');
      }
      if (lines.length > 0) {
        this.view.notice(lines);
      }
      return;
    }
    if (held.length === 0) {
      return;
    }
    for (const bytes of held) {
      this.connection?.sendInput(bytes);
    }
    if (refused) {
      this.view.notice([`Only the first ${MAX_HELD_INPUT_BYTES / 1024} KiB typed while reconnecting were sent.`]);
    }
  }
}

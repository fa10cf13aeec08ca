// One WebSocket to the console: its URL beside the page's, the protocol's
// messages encoded and decoded, and an old console told apart from a lost one.
// When to connect again is session-client.ts's business.
import type { IDisposable } from '@xterm/xterm';
import {
  SUBPROTOCOL, decodeServerMessage, encodeAck, encodeAttach, encodeInput, encodeResize, encodeTransferEnd, encodeTransferStart,
  type ServerEvent, type TransferStart,
} from './protocol';
import { DisposableStore, toDisposable } from './disposables';

export interface ConnectionHandlers {
  onOpen(): void;
  onEvent(event: ServerEvent): void;
  /** The socket closed; `code` and `reason` say why when the server gave them. */
  onClose(code: number, reason: string): void;
  /** The server does not speak this page's protocol version: it is older than the page. */
  onOutdatedServer(): void;
}

/** The WebSocket URL: `ws` beside the page, with the page's scheme switched, so proxy paths carry over. */
export function socketUrl(pageUrl: string): string {
  const url = new URL('ws', pageUrl);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.hash = '';
  return url.href;
}

/** A WebSocket to the console that serves `pageUrl`, for the protocol this page speaks. */
export function openSocket(pageUrl: string): WebSocket {
  const socket = new WebSocket(socketUrl(pageUrl), [SUBPROTOCOL]);
  socket.binaryType = 'arraybuffer';
  return socket;
}

/**
 * The socket the page's head opened as it started, once: a later
 * connection opens its own. Undefined if it has closed meanwhile.
 */
function takeEarlySocket(): WebSocket | undefined {
  const socket = window.pelicornEarlySocket;
  window.pelicornEarlySocket = undefined;
  return socket && socket.readyState <= WebSocket.OPEN ? socket : undefined;
}

/** The console's answer to a plain request of its WebSocket path; undefined when none came (a network fault). */
async function plainAnswer(socketAddress: string): Promise<Response | undefined> {
  const plain = new URL(socketAddress);
  plain.protocol = plain.protocol === 'wss:' ? 'https:' : 'http:';
  try {
    return await fetch(plain, { cache: 'no-store' });
  } catch {
    return undefined;
  }
}

/** Whether the console that serves `pageUrl` answers now, whatever it answers. */
export async function consoleAnswers(pageUrl: string): Promise<boolean> {
  return (await plainAnswer(socketUrl(pageUrl))) !== undefined;
}

/** What the console's WebSocket path answers a plain request with: the protocol version it speaks. */
async function serverSpeaksThisProtocol(url: string): Promise<boolean> {
  const response = await plainAnswer(url);
  // Unreachable: a network fault, not an older console.
  return !response || response.status !== 426 || response.headers.get('Sec-WebSocket-Protocol') === SUBPROTOCOL;
}

/** One WebSocket session with the console. */
export class Connection implements IDisposable {
  private readonly socket: WebSocket;
  private readonly disposables = new DisposableStore();
  private closed = false;
  private opened = false;
  private disposed = false;

  /** Opens a connection to the console that serves `pageUrl`, or takes over the one the page's head opened. */
  constructor(pageUrl: string, private readonly handlers: ConnectionHandlers) {
    this.socket = takeEarlySocket() ?? openSocket(pageUrl);
    const open = () => {
      this.opened = true;
      handlers.onOpen();
    };
    this.socket.onopen = open;
    if (this.socket.readyState === WebSocket.OPEN) {
      // It opened before anyone listened: say so as the event would have, in a task of its own.
      setTimeout(() => {
        if (!this.disposed && !this.opened) {
          open();
        }
      });
    }
    this.socket.onmessage = (event) => this.receive(event);
    this.socket.onclose = (event) => this.reportClose(event.code, event.reason);
    this.disposables.add(toDisposable(() => {
      this.socket.onopen = this.socket.onmessage = this.socket.onclose = null;
      this.socket.close();
    }));
  }

  sendInput(data: Uint8Array): void {
    for (const message of encodeInput(data)) {
      this.send(message);
    }
  }

  sendAttach(resume?: { token: Uint8Array; offset: number }): void {
    this.send(encodeAttach(resume));
  }

  sendResize(columns: number, rows: number): void {
    this.send(encodeResize(columns, rows));
  }

  sendAck(byteCount: number): void {
    this.send(encodeAck(byteCount));
  }

  /** The person accepted a transfer (`start`), or it ended on the page's side (undefined). */
  sendTransfer(start: TransferStart | undefined): void {
    this.send(start ? encodeTransferStart(start) : encodeTransferEnd());
  }

  /** Bytes handed to the socket and not sent yet. */
  get unsentBytes(): number {
    return this.socket.bufferedAmount;
  }

  dispose(): void {
    this.closed = true;
    this.disposed = true;
    this.disposables.dispose();
  }

  private send(message: Uint8Array): void {
    if (this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(message);
    }
  }

  private receive(event: MessageEvent): void {
    if (!(event.data instanceof ArrayBuffer)) {
      console.warn('pelicorn: ignoring a text message from the server');
      return;
    }
    const decoded = decodeServerMessage(event.data);
    if (decoded instanceof Error) {
      console.warn(`pelicorn: ignoring a malformed message from the server: ${decoded.message}`);
      return;
    }
    this.handlers.onEvent(decoded);
  }

  private reportClose(code: number, reason: string): void {
    if (this.closed) {
      return;
    }
    this.closed = true;
    if (this.opened) {
      this.handlers.onClose(code, reason);
      return;
    }
    // Browsers refuse a server that does not select the subprotocol asked
    // for, as an older console does, with the same failure as a network
    // fault: ask the server which it is.
    void serverSpeaksThisProtocol(this.socket.url).then((current) => {
      if (this.disposed) {
        return;
      }
      if (current) {
        this.handlers.onClose(code, reason);
      } else {
        this.handlers.onOutdatedServer();
      }
    });
  }
}

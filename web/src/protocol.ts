// The console's wire protocol (docs/protocol.md): one binary WebSocket frame
// per message, its first byte the type, integers unsigned and big-endian.
// tests/protocol/vectors.json holds its constants and sample messages, which
// the server's unit tests and this module's (web/test/) both check.

const enum ClientMessage {
  Input = 0x00,
  Resize = 0x01,
  Ack = 0x02,
  Attach = 0x03,
  Transfer = 0x04,
}

const enum ServerMessage {
  Output = 0x00,
  Hello = 0x01,
  Exit = 0x02,
  Job = 0x03,
  Size = 0x04,
  Presence = 0x05,
  Screen = 0x06,
  TransferData = 0x07,
  TransferState = 0x08,
}

/** The WebSocket subprotocol of this protocol's version, which the server must select. */
export const SUBPROTOCOL = 'pelicorn.4';

/** Close codes of the server's that the page tells apart. */
export const CLOSE_NORMAL = 1000;
export const CLOSE_OUTDATED_PAGE = 4000;
export const CLOSE_TAKEN_OVER = 4001;
/** The close reason of a server that stops, ending every session it holds. */
export const REASON_STOPPING = 'the server is stopping';
/** A limit of the console's (idle timeout, session time) ended the session; the reason says which. */
export const CLOSE_HUNG_UP = 4002;

/**
 * Hello flag bits: this page's input is accepted; the session is the one
 * asked for; resumed from another offset than asked; shared with other pages.
 */
const HELLO_FLAG_WRITABLE = 0x01;
const HELLO_FLAG_RESUMED = 0x02;
const HELLO_FLAG_GAP = 0x04;
const HELLO_FLAG_SHARED = 0x08;

/** Presence flag bits of each page: a writer (else a viewer); the page the message goes to. */
const PRESENCE_FLAG_WRITER = 0x01;
const PRESENCE_FLAG_YOU = 0x02;

/** Bytes of a session's resume token. */
export const TOKEN_BYTES = 16;
/** Where the hello's size and title start: type, flags, token, offset, grace period; then columns and rows. */
const HELLO_SIZE_AT = 2 + TOKEN_BYTES + 8 + 4;
export const HELLO_TITLE_AT = HELLO_SIZE_AT + 4;

/** The server refuses larger input payloads, so long pastes go out in pieces. */
export const MAX_INPUT_PAYLOAD_BYTES = 64 * 1024;

/** Terminal sizes the server accepts, per dimension. */
export const MIN_TERMINAL_EXTENT = 1;
export const MAX_TERMINAL_EXTENT = 1000;

/** The file transfer protocols the page speaks, as a transfer's start names them. */
export type TransferProtocol = 'trzsz' | 'zmodem';
/** Upload: from the browser to the command; download: from the command to the browser. */
export type TransferDirection = 'upload' | 'download';
/**
 * What the console says of this page's transfer: it owns it; it is over (the
 * start was refused, or the console ended it); another page took the offer.
 */
export type TransferState = 'over' | 'owned' | 'taken';

const TRANSFER_PROTOCOLS: readonly TransferProtocol[] = ['trzsz', 'zmodem'];
const TRANSFER_DIRECTIONS: readonly TransferDirection[] = ['upload', 'download'];
const TRANSFER_STATES: readonly TransferState[] = ['over', 'owned', 'taken'];
/** The console keeps this many bytes of a transfer's names for its note and its log. */
export const MAX_TRANSFER_NAMES_BYTES = 255;

/** A page attached to a shared session, as a presence message lists it. */
export interface PresentPage {
  /** The user its login carries; empty when there is none. */
  name: string;
  writer: boolean;
  /** The page this message went to. */
  you: boolean;
}

export type ServerEvent =
  | { kind: 'output'; data: Uint8Array }
  | {
    kind: 'hello'; writable: boolean; resumed: boolean; gap: boolean; shared: boolean;
    token: Uint8Array; offset: number; graceMs: number; columns: number; rows: number; title: string;
  }
  | { kind: 'exit'; status: number }
  /** Whether a program other than the command (a job of its shell) holds the terminal's foreground. */
  | { kind: 'job'; running: boolean }
  /** A shared session's terminal took this size. */
  | { kind: 'size'; columns: number; rows: number }
  /** The pages attached to a shared session, in the order they joined. */
  | { kind: 'presence'; pages: PresentPage[] }
  /** This page fell behind: the screen as it is now (from a full reset); the output that follows starts at `offset`. */
  | { kind: 'screen'; offset: number; data: Uint8Array }
  /** The terminal's output while this page owns a transfer: the protocol library's, not the terminal's. */
  | { kind: 'transfer-data'; data: Uint8Array }
  | { kind: 'transfer-state'; state: TransferState };

export type HelloEvent = Extract<ServerEvent, { kind: 'hello' }>;

function message(type: number, payloadLength: number): { bytes: Uint8Array; view: DataView } {
  const bytes = new Uint8Array(1 + payloadLength);
  bytes[0] = type;
  return { bytes, view: new DataView(bytes.buffer) };
}

/** Input messages for `data`, each within the server's message limit. */
export function encodeInput(data: Uint8Array): Uint8Array[] {
  const messages: Uint8Array[] = [];
  for (let start = 0; start < data.length; start += MAX_INPUT_PAYLOAD_BYTES) {
    const piece = data.subarray(start, start + MAX_INPUT_PAYLOAD_BYTES);
    const { bytes } = message(ClientMessage.Input, piece.length);
    bytes.set(piece, 1);
    messages.push(bytes);
  }
  return messages;
}

function clampExtent(value: number): number {
  return Math.min(MAX_TERMINAL_EXTENT, Math.max(MIN_TERMINAL_EXTENT, Math.floor(value)));
}

export function encodeResize(columns: number, rows: number): Uint8Array {
  const { bytes, view } = message(ClientMessage.Resize, 4);
  view.setUint16(1, clampExtent(columns));
  view.setUint16(3, clampExtent(rows));
  return bytes;
}

/** The first message: a new session, or the resume of `token`'s from the output `offset` processed. */
export function encodeAttach(resume?: { token: Uint8Array; offset: number }): Uint8Array {
  if (!resume) {
    return message(ClientMessage.Attach, 0).bytes;
  }
  const { bytes, view } = message(ClientMessage.Attach, TOKEN_BYTES + 8);
  bytes.set(resume.token.subarray(0, TOKEN_BYTES), 1);
  view.setBigUint64(1 + TOKEN_BYTES, BigInt(resume.offset));
  return bytes;
}

export function encodeAck(byteCount: number): Uint8Array {
  const { bytes, view } = message(ClientMessage.Ack, 4);
  view.setUint32(1, byteCount);
  return bytes;
}

/** What the page's transfer start says: the person accepted this transfer the command offered. */
export interface TransferStart {
  protocol: TransferProtocol;
  direction: TransferDirection;
  /** The bytes to move, 0 when not known yet (a download's sizes come once it runs). */
  total: number;
  /** The files' names as the person sees them: cut to the console's bound on a character's edge. */
  names: string;
}

const textEncoder = new TextEncoder();

/** `text` as UTF-8, cut to at most `limit` bytes without splitting a character. */
export function utf8Within(text: string, limit: number): Uint8Array {
  const bytes = textEncoder.encode(text);
  if (bytes.length <= limit) {
    return bytes;
  }
  let end = limit;
  // Back off continuation bytes (10xxxxxx) to the start of the character cut.
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) {
    end--;
  }
  return bytes.subarray(0, end);
}

export function encodeTransferStart(start: TransferStart): Uint8Array {
  const names = utf8Within(start.names, MAX_TRANSFER_NAMES_BYTES);
  const { bytes, view } = message(ClientMessage.Transfer, 11 + names.length);
  bytes[1] = 1;
  bytes[2] = TRANSFER_PROTOCOLS.indexOf(start.protocol);
  bytes[3] = TRANSFER_DIRECTIONS.indexOf(start.direction);
  view.setBigUint64(4, BigInt(Math.max(0, Math.floor(start.total))));
  bytes.set(names, 12);
  return bytes;
}

/** The page's transfer finished, failed or was cancelled on its side. */
export function encodeTransferEnd(): Uint8Array {
  return Uint8Array.of(ClientMessage.Transfer, 0);
}

const textDecoder = new TextDecoder();

/** The pages of a presence message's payload (from its count on), or an Error when it does not add up. */
function decodePresence(bytes: Uint8Array): PresentPage[] | Error {
  if (bytes.length < 3) {
    return new Error(`presence message of ${bytes.length} bytes`);
  }
  const count = (bytes[1] << 8) | bytes[2];
  const pages: PresentPage[] = [];
  let at = 3;
  for (let index = 0; index < count; index++) {
    if (at + 2 > bytes.length || at + 2 + bytes[at + 1] > bytes.length) {
      return new Error(`presence message cut short at page ${index + 1} of ${count}`);
    }
    const flags = bytes[at];
    const end = at + 2 + bytes[at + 1];
    pages.push({
      name: textDecoder.decode(bytes.subarray(at + 2, end)),
      writer: (flags & PRESENCE_FLAG_WRITER) !== 0,
      you: (flags & PRESENCE_FLAG_YOU) !== 0,
    });
    at = end;
  }
  if (at !== bytes.length) {
    return new Error(`presence message with ${bytes.length - at} bytes after its ${count} pages`);
  }
  return pages;
}

/** The event a server frame carries, or an Error naming what is wrong with it. */
export function decodeServerMessage(frame: ArrayBuffer): ServerEvent | Error {
  const bytes = new Uint8Array(frame);
  const view = new DataView(frame);
  if (bytes.length === 0) {
    return new Error('empty message');
  }
  switch (bytes[0]) {
    case ServerMessage.Output:
      return { kind: 'output', data: bytes.subarray(1) };
    case ServerMessage.Hello:
      if (bytes.length < HELLO_TITLE_AT) {
        return new Error(`hello of ${bytes.length} bytes`);
      }
      return {
        kind: 'hello',
        writable: (bytes[1] & HELLO_FLAG_WRITABLE) !== 0,
        resumed: (bytes[1] & HELLO_FLAG_RESUMED) !== 0,
        gap: (bytes[1] & HELLO_FLAG_GAP) !== 0,
        shared: (bytes[1] & HELLO_FLAG_SHARED) !== 0,
        token: bytes.slice(2, 2 + TOKEN_BYTES),
        // Offsets stay far below 2^53 (a petabyte of output).
        offset: Number(view.getBigUint64(2 + TOKEN_BYTES)),
        graceMs: view.getUint32(2 + TOKEN_BYTES + 8),
        columns: view.getUint16(HELLO_SIZE_AT),
        rows: view.getUint16(HELLO_SIZE_AT + 2),
        title: textDecoder.decode(bytes.subarray(HELLO_TITLE_AT)),
      };
    case ServerMessage.Exit:
      if (bytes.length !== 5) {
        return new Error(`exit message of ${bytes.length} bytes`);
      }
      return { kind: 'exit', status: view.getInt32(1) };
    case ServerMessage.Job:
      if (bytes.length !== 2) {
        return new Error(`job message of ${bytes.length} bytes`);
      }
      return { kind: 'job', running: bytes[1] !== 0 };
    case ServerMessage.Size:
      if (bytes.length !== 5) {
        return new Error(`size message of ${bytes.length} bytes`);
      }
      return { kind: 'size', columns: view.getUint16(1), rows: view.getUint16(3) };
    case ServerMessage.Presence: {
      const pages = decodePresence(bytes);
      return pages instanceof Error ? pages : { kind: 'presence', pages };
    }
    case ServerMessage.Screen:
      if (bytes.length < 9) {
        return new Error(`screen message of ${bytes.length} bytes`);
      }
      return { kind: 'screen', offset: Number(view.getBigUint64(1)), data: bytes.subarray(9) };
    case ServerMessage.TransferData:
      return { kind: 'transfer-data', data: bytes.subarray(1) };
    case ServerMessage.TransferState: {
      const state = TRANSFER_STATES[bytes[1]];
      if (bytes.length !== 2 || state === undefined) {
        return new Error(`transfer state message of ${bytes.length} bytes, state ${bytes[1]}`);
      }
      return { kind: 'transfer-state', state };
    }
    default:
      return new Error(`unknown message type ${bytes[0]}`);
  }
}

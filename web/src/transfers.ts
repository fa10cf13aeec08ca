// Files in and out through the terminal: a command offers a transfer (sz or
// rz from lrzsz, ZMODEM; tsz or trz, trzsz) in its output, the page asks the
// person, and the protocol's library (zmodem.js, trzsz.js) moves the files
// through the session's messages (docs/page.md, docs/files.md).
//
// Nothing moves without the person's click: an offer only opens the dialog,
// and a `cat` of a file that holds one gets the same dialog, whose Cancel
// answers with the protocol's own refusal. Once accepted, the page says so to
// the console before the library's first answer, and the console sends the
// command's output to this page alone, as transfer data, until the page says
// the transfer is over. A viewer, a read-only console, or one whose operator
// turned transfers off never opens the dialog.
import { TrzszFilter } from 'trzsz';
import { Sentry, type Detection, type Session as ZmodemSession } from 'zmodem.js';
import { binaryStringBytes } from './binary-string';
import type { TransferDirection, TransferProtocol, TransferStart, TransferState } from './protocol';
import { TransferProgress, formatBytes, namesSummary, plainFileName } from './transfer-format';
import { openDownload, type DownloadFile } from './transfer-save';
import { lendPickers, type LentPickers } from './trzsz-files';

/** What the room needs of the page. */
export interface TransferHost {
  /** Bytes for the command, as typed input; the protocols' answers go this way. */
  sendInput(data: Uint8Array): void;
  sendStart(start: TransferStart): void;
  sendEnd(): void;
  writeToTerminal(data: Uint8Array): void;
  /** Bytes handed to the connection and not sent yet: an upload waits while there are many. */
  unsentBytes(): number;
  /** Why dropped files cannot start an upload now (a full-screen program holds the terminal), or undefined. */
  dropRefusal(): string | undefined;
  /** A line at the foot of the page. */
  tell(message: string): void;
}

export interface TransferElements {
  panel: HTMLElement;
  files: HTMLInputElement;
  folder: HTMLInputElement;
  /** Where files may be dropped. */
  dropTarget: HTMLElement;
}

/** An upload reads its files in pieces this big, and waits while this much is still to be sent. */
const UPLOAD_PIECE_BYTES = 64 * 1024;
const MAX_UNSENT_UPLOAD_BYTES = 1024 * 1024;
const UPLOAD_WAIT_MS = 5;
/**
 * The largest piece trzsz.js reads from a file and sends at once (its own
 * default is 10 MiB): each piece lives in several forms while it goes out
 * (bytes, base64 text, the connection's messages), so this bounds an upload's
 * memory.
 */
const TRZSZ_MAX_PIECE_BYTES = 1024 * 1024;
/** Downloaded bytes waiting to be written beyond this hold back the acknowledgements: the console then waits. */
const MAX_UNWRITTEN_BYTES = 4 * 1024 * 1024;
/** trzsz.js has no call at a transfer's end: the room asks it this often whether it still runs. */
const TRZSZ_POLL_MS = 50;
/** trzsz.js takes up an offer a moment after it sees it; one it has not taken up by then it ignored. */
const TRZSZ_START_MS = 2000;
/** A trzsz offer: the command (S: tsz sends, R: trz receives, D: trz -d receives a folder), its version, its ids, the line's end. */
const TRZSZ_OFFER = /::TRZSZ:TRANSFER:([SRD]):\d+\.\d+\.\d+(?::\d+)*[\r\n]/;
const TRZSZ_MAGIC = new TextEncoder().encode('::TRZSZ:TRANSFER:');
/** ZMODEM's headers start with ZDLE (CAN): output without one holds no offer, and skips zmodem.js's scan. */
const ZDLE = 0x18;
/** Bytes kept from the end of output, so an offer cut between two messages is still seen. */
const OFFER_TAIL_BYTES = 64;
/**
 * ZMODEM's abort as lrzsz takes it while it streams: eight CAN, then eight
 * backspaces for whatever reads a line (zmodem.js's own abort is five, which
 * sz in the middle of a file does not always heed).
 */
const ZMODEM_ABORT = Uint8Array.from([...Array(8).fill(0x18), ...Array(8).fill(0x08)]);
/**
 * After ZMODEM's abort, the program's output already on its way is still the
 * transfer's: the page keeps it from the terminal until it has been quiet
 * this long (or for at most the second bound), then gives the terminal back.
 */
const ABORT_QUIET_MS = 500;
const MAX_ABORT_DRAIN_MS = 10_000;
/** zmodem.js's complaint about what followed the session's end. */
const ZMODEM_AFTER_END = 'Only thing after ZFIN';
/** trzsz.js's last answers: its exit message once a transfer went well, or its failure; it reads nothing after either. */
const TRZSZ_EXIT = '#EXIT:';
const TRZSZ_LAST_ANSWERS = [TRZSZ_EXIT, '#FAIL:', '#fail:'];
/**
 * After trzsz.js's last answer the command still drains its input until it
 * has been quiet a while, then writes its closing line and shows the cursor
 * again. Keys typed in between would be drained with it (or, as trz and tsz
 * drain, leave the command waiting for more): the page holds the terminal
 * until the command shows the cursor, or for at most the bound.
 */
const TRZSZ_CLOSED = '\x1b[?25h';
const MAX_TRZSZ_CLOSING_MS = 10_000;

type Offer =
  | { protocol: 'zmodem'; direction: TransferDirection; detection: Detection }
  | { protocol: 'trzsz'; direction: TransferDirection; folder: boolean; text: Uint8Array };

/** A transfer the person accepted, from its start message to its end. */
interface Running {
  protocol: TransferProtocol;
  direction: TransferDirection;
  progress: TransferProgress;
  /** The console confirmed it: output from then on is the library's only in transfer data. */
  owned: boolean;
  /** The person, the console or a lost connection stopped it: nothing is saved. */
  stopped: boolean;
  /** Downloads written so far, saved once the transfer ends well. */
  downloads: DownloadFile[];
  names: string[];
  zmodem?: ZmodemSession;
  trzsz?: TrzszFilter;
  /** Writes to the downloads, in order. */
  writes: Promise<void>;
  /** Bytes handed to `writes` and not written yet. */
  unwritten: number;
  /** The library's answers no longer go to the command (the console ended the transfer, the connection is gone). */
  silent: boolean;
  /** Why it stopped, as the panel says once it is over. */
  why?: string;
  /** The library gave its last answer: what the command writes from then on is the terminal's. */
  answered?: boolean;
  /** Set while the page waits for the command to close after the library's last answer (TRZSZ_CLOSED). */
  closing?: { tail: string; closed: () => void };
  /** Set once ZMODEM's abort went: output is dropped until quiet, then `quiet` runs. */
  draining?: { quiet: () => void; timer: ReturnType<typeof setTimeout> };
}

function newRunning(protocol: TransferProtocol, direction: TransferDirection, names: string[], total: number): Running {
  return {
    protocol, direction, names, progress: new TransferProgress(total), owned: false, stopped: false, silent: false,
    downloads: [], writes: Promise.resolve(), unwritten: 0,
  };
}

function latin1(bytes: Uint8Array): string {
  let text = '';
  for (let at = 0; at < bytes.length; at += 8192) {
    text += String.fromCharCode(...bytes.subarray(at, at + 8192));
  }
  return text;
}

function indexOfBytes(haystack: Uint8Array, needle: Uint8Array): number {
  for (let at = haystack.indexOf(needle[0]); at >= 0 && at + needle.length <= haystack.length;
    at = haystack.indexOf(needle[0], at + 1)) {
    if (needle.every((byte, index) => haystack[at + index] === byte)) {
      return at;
    }
  }
  return -1;
}

function joined(first: Uint8Array, second: Uint8Array): Uint8Array {
  const bytes = new Uint8Array(first.length + second.length);
  bytes.set(first);
  bytes.set(second, first.length);
  return bytes;
}

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The page's file transfers: offers seen in the output, the dialog, the libraries, the progress and drops. */
export class FileTransfers {
  private allowed = false;
  private offer: Offer | undefined;
  private running: Running | undefined;
  private tail: Uint8Array = new Uint8Array(0);
  /** Whether zmodem.js saw the output before this (its own scan then holds the tail). */
  private sentrySawLast = false;
  /** Whether zmodem.js's output to the terminal goes there: only for transfer data (other output the page draws itself). */
  private zmodemDrawsOutput = false;
  private sentry: Sentry;
  /** A drop waiting for the trz it typed to offer: its offer starts the upload at once, with no dialog. */
  private dropping: { start(offerText: Uint8Array): void } | undefined;
  private readonly title: HTMLElement;
  private readonly detail: HTMLElement;
  private readonly bar: HTMLProgressElement;
  private readonly status: HTMLElement;
  private readonly acceptButton: HTMLButtonElement;
  private readonly cancelButton: HTMLButtonElement;
  private readonly listeners = new AbortController();

  constructor(private readonly elements: TransferElements, private readonly host: TransferHost) {
    const part = <T extends Element>(selector: string) => elements.panel.querySelector(selector) as T;
    this.title = part('.transfer-title');
    this.detail = part('.transfer-files');
    this.bar = part('progress');
    this.status = part('.transfer-status');
    this.acceptButton = part('.transfer-accept');
    this.cancelButton = part('.transfer-cancel');
    this.sentry = this.newSentry();
    const signal = this.listeners.signal;
    this.acceptButton.addEventListener('click', () => this.accept(), { signal });
    this.cancelButton.addEventListener('click', () => this.cancel(), { signal });
    elements.files.addEventListener('change', () => this.chosen(elements.files), { signal });
    elements.folder.addEventListener('change', () => this.chosen(elements.folder), { signal });
    elements.files.addEventListener('cancel', () => this.decline(), { signal });
    elements.folder.addEventListener('cancel', () => this.decline(), { signal });
    elements.dropTarget.addEventListener('dragover', (event) => this.dragOver(event), { signal });
    elements.dropTarget.addEventListener('drop', (event) => this.drop(event), { signal });
  }

  /** Whether this page may transfer: a writer's, in a console with transfers on. Else no offer opens the dialog. */
  setAllowed(allowed: boolean): void {
    this.allowed = allowed;
    if (!allowed && this.offer) {
      this.offer = undefined;
      this.hide();
    }
  }

  /**
   * Keys typed while a transfer runs would reach the protocol's program, not
   * the shell: they are taken here, and Ctrl+C cancels. Returns whether the
   * room took them.
   */
  takeTyped(data: string): boolean {
    const running = this.running;
    if (!running) {
      return false;
    }
    if (data === '\x03' && !running.stopped && !running.answered) {
      this.cancel();
    }
    return true;
  }

  /**
   * The session's output, before the terminal draws it: watched for offers.
   * Returns true when the output is the library's instead (it came after the
   * page's start and before the console confirmed it).
   */
  takeOutput(data: Uint8Array): boolean {
    const running = this.running;
    if (running && !running.owned) {
      this.feedLibrary(running, data);
      this.watchForClosing(running, data);
      return true;
    }
    if (this.allowed && !running) {
      this.watchForOffers(data);
    }
    return false;
  }

  /** Output while this page owns a transfer; `consumed` once the library has taken it in. */
  transferData(data: Uint8Array, consumed: () => void): void {
    const running = this.running;
    if (!running || running.answered) {
      // The library has finished; the command's output that follows is the terminal's.
      this.host.writeToTerminal(data);
      if (running) {
        this.watchForClosing(running, data);
      }
      consumed();
      return;
    }
    if (running.draining) {
      clearTimeout(running.draining.timer);
      running.draining.timer = setTimeout(running.draining.quiet, ABORT_QUIET_MS);
      consumed();
      return;
    }
    this.feedLibrary(running, data);
    if (running.unwritten <= MAX_UNWRITTEN_BYTES) {
      consumed();
    } else {
      void running.writes.then(consumed);
    }
  }

  transferState(state: TransferState): void {
    const running = this.running;
    if (state === 'owned' && running) {
      running.owned = true;
    } else if (state === 'over' && running) {
      this.stop(running, running.owned ? 'The console ended the transfer.' : 'The console refused the transfer.', false);
    } else if (state === 'taken' && this.offer) {
      this.offer = undefined;
      this.hide();
      this.host.tell('Another page took the transfer the command offered.');
    }
  }

  /** The connection was lost: the console cuts the transfer, and the command gives up. */
  connectionLost(): void {
    if (this.running) {
      this.stop(this.running, 'The connection was lost: the transfer was cut.', false);
    }
    this.offer = undefined;
  }

  dispose(): void {
    this.listeners.abort();
    if (this.running) {
      this.stop(this.running, 'The page was closed.', false);
    }
  }

  private newSentry(): Sentry {
    return new Sentry({
      to_terminal: (octets) => {
        if (this.zmodemDrawsOutput && octets.length > 0) {
          this.host.writeToTerminal(Uint8Array.from(octets));
        }
      },
      sender: (octets) => {
        if (!this.running?.silent) {
          this.host.sendInput(Uint8Array.from(octets));
        }
      },
      on_detect: (detection) => this.offered({
        protocol: 'zmodem', direction: detection.get_session_role() === 'send' ? 'upload' : 'download', detection,
      }),
      // The command sends its offer again while it waits: a retraction followed by a new offer keeps the dialog.
      on_retract: () => undefined,
    });
  }

  /** Looks for a trzsz offer (the library's own scan runs once the person accepted) and hands ZMODEM's to zmodem.js. */
  private watchForOffers(data: Uint8Array): void {
    const seen = joined(this.tail, data);
    const tailLength = this.tail.length;
    this.tail = seen.slice(Math.max(0, seen.length - OFFER_TAIL_BYTES));
    const sentryFed = seen.includes(ZDLE);
    if (sentryFed) {
      // zmodem.js keeps the end of what it saw; of output it did not see, it gets the end too.
      this.zmodemDrawsOutput = false;
      this.sentry.consume(this.sentrySawLast ? data : seen.subarray(tailLength - Math.min(tailLength, 4)));
    }
    this.sentrySawLast = sentryFed;
    const magic = indexOfBytes(seen, TRZSZ_MAGIC);
    const match = magic >= 0 ? TRZSZ_OFFER.exec(latin1(seen.subarray(magic))) : null;
    if (!match) {
      return;
    }
    this.tail = new Uint8Array(0);
    const text = seen.slice(magic, magic + match.index + match[0].length);
    if (this.dropping && match[1] !== 'S') {
      this.dropping.start(text);
    } else {
      this.offered({ protocol: 'trzsz', direction: match[1] === 'S' ? 'download' : 'upload', folder: match[1] === 'D', text });
    }
  }

  private offered(offer: Offer): void {
    if (!this.allowed || this.running) {
      return;
    }
    this.offer = offer;
    const command = offer.protocol === 'zmodem' ? (offer.direction === 'upload' ? 'rz' : 'sz') : (offer.direction === 'upload' ? 'trz' : 'tsz');
    const what = offer.direction === 'download'
      ? `${command} offers to send files to this browser`
      : offer.protocol === 'trzsz' && offer.folder ? `${command} asks for a folder from this browser` : `${command} asks for files from this browser`;
    this.show(what, offer.direction === 'download'
      ? 'Accept saves them in the browser’s downloads.'
      : 'Accept opens the browser’s file chooser.', true);
  }

  private accept(): void {
    const offer = this.offer;
    if (!offer) {
      return;
    }
    if (offer.direction === 'upload') {
      // The chooser opens on the click; the transfer starts once files are chosen.
      const chooser = offer.protocol === 'trzsz' && offer.folder ? this.elements.folder : this.elements.files;
      chooser.value = '';
      chooser.click();
      return;
    }
    this.offer = undefined;
    this.begin(offer, []);
  }

  private chosen(chooser: HTMLInputElement): void {
    const offer = this.offer;
    const files = [...chooser.files ?? []];
    chooser.value = '';
    if (!offer || offer.direction !== 'upload') {
      return;
    }
    if (files.length === 0) {
      this.decline();
      return;
    }
    this.offer = undefined;
    this.begin(offer, files);
  }

  /** The person said no to the offer: the protocol's refusal goes to the command. */
  private decline(): void {
    const offer = this.offer;
    this.offer = undefined;
    this.hide();
    if (offer?.protocol === 'zmodem') {
      if (offer.detection.is_valid()) {
        offer.detection.deny();
      }
    } else if (offer?.protocol === 'trzsz') {
      this.declineTrzsz(offer.text);
    }
  }

  private cancel(): void {
    if (this.running?.answered) {
      return; // the library has told the command already: the page waits for it to close
    }
    if (this.running) {
      this.stop(this.running, 'Cancelled.', true);
    } else if (this.offer) {
      this.decline();
    } else {
      this.hide();
    }
  }

  /** Starts an accepted transfer: the console hears of it before the library's first answer. */
  private begin(offer: Offer, files: File[]): void {
    const total = files.reduce((sum, file) => sum + file.size, 0);
    const names = files.map((file) => file.webkitRelativePath.split('/')[0] || file.name);
    const uniqueNames = [...new Set(names)];
    const running = newRunning(offer.protocol, offer.direction, uniqueNames, total);
    this.running = running;
    this.host.sendStart({
      protocol: offer.protocol, direction: offer.direction, total,
      names: uniqueNames.length > 0 ? namesSummary(uniqueNames) : 'files',
    });
    this.show(offer.direction === 'upload' ? 'Uploading' : 'Downloading', this.filesLine(running), false);
    this.showProgress(running);
    if (offer.protocol === 'zmodem') {
      this.runZmodem(running, offer.detection, files);
    } else {
      this.runTrzsz(running, offer, files);
    }
  }

  private feedLibrary(running: Running, data: Uint8Array): void {
    if (running.protocol === 'zmodem') {
      this.zmodemDrawsOutput = true;
      try {
        this.sentry.consume(data);
      } catch (error) {
        this.zmodemFailed(running, data, error);
      } finally {
        this.zmodemDrawsOutput = false;
      }
    } else {
      running.trzsz?.processServerOutput(data);
    }
  }

  /**
   * zmodem.js threw. After the last file, sz ends with "OO", which zmodem.js
   * insists on, and which lrzsz's sz at times leaves out as it exits: once
   * the session's end (ZFIN) came, every file is whole, and what follows is
   * the shell's.
   */
  private zmodemFailed(running: Running, data: Uint8Array, error: unknown): void {
    this.sentry = this.newSentry();
    if (running.zmodem?.type === 'receive' && String(error).includes(ZMODEM_AFTER_END)) {
      this.host.writeToTerminal(data);
      this.finish(running);
    } else {
      this.fail(running, error);
    }
  }

  private runZmodem(running: Running, detection: Detection, files: File[]): void {
    if (!detection.is_valid()) {
      this.finish(running, 'The command no longer offers the transfer.');
      return;
    }
    const session = detection.confirm();
    running.zmodem = session;
    session.on('session_end', () => this.finish(running));
    if (session.type === 'receive') {
      session.on('offer', (offer) => this.receiveZmodemFile(running, offer));
      session.start();
    } else {
      void this.sendZmodemFiles(running, session, files).catch((error: unknown) => this.fail(running, error));
    }
  }

  private receiveZmodemFile(running: Running, offer: import('zmodem.js').Offer): void {
    const details = offer.get_details();
    const name = plainFileName(details.name);
    running.names.push(name);
    const download = openDownload(name);
    running.writes = running.writes.then(async () => {
      running.downloads.push(await download);
    });
    if (running.progress.total === 0 && details.bytes_remaining) {
      running.progress = new TransferProgress(details.bytes_remaining);
    }
    this.detail.textContent = this.filesLine(running);
    void offer.accept({
      on_input: (payload) => {
        const piece = Uint8Array.from(payload);
        running.unwritten += piece.length;
        running.writes = running.writes.then(async () => {
          await (await download).write(piece);
          running.unwritten -= piece.length;
          running.progress.add(piece.length);
          this.showProgress(running);
        }).catch((error: unknown) => this.fail(running, error));
      },
    }).catch((error: unknown) => this.fail(running, error));
  }

  private async sendZmodemFiles(running: Running, session: ZmodemSession, files: File[]): Promise<void> {
    let bytesLeft = running.progress.total;
    for (const [index, file] of files.entries()) {
      const transfer = await session.send_offer({
        name: file.name, size: file.size, mtime: new Date(file.lastModified),
        files_remaining: files.length - index, bytes_remaining: bytesLeft,
      });
      bytesLeft -= file.size;
      if (!transfer) {
        continue; // the command already has it, and skipped it
      }
      await this.readInPieces(running, file, (piece) => transfer.send(piece));
      if (running.stopped) {
        return;
      }
      await transfer.end();
    }
    await session.close();
  }

  /** Hands `file` to `send` in pieces, each once the connection has sent most of the one before. */
  private async readInPieces(running: Running, file: File, send: (piece: Uint8Array) => void): Promise<void> {
    for (let at = 0; at < file.size && !running.stopped; at += UPLOAD_PIECE_BYTES) {
      const piece = new Uint8Array(await file.slice(at, at + UPLOAD_PIECE_BYTES).arrayBuffer());
      while (this.host.unsentBytes() > MAX_UNSENT_UPLOAD_BYTES && !running.stopped) {
        await delay(UPLOAD_WAIT_MS);
      }
      if (running.stopped) {
        return;
      }
      send(piece);
      running.progress.add(piece.length);
      this.showProgress(running);
    }
  }

  private runTrzsz(running: Running, offer: Extract<Offer, { protocol: 'trzsz' }>, files: File[]): void {
    const pickers: LentPickers = offer.direction === 'upload'
      ? { kind: 'upload', files, folder: offer.folder }
      : {
        kind: 'download',
        opened: (name, file) => {
          running.names.push(plainFileName(name));
          running.downloads.push(file);
          this.detail.textContent = this.filesLine(running);
        },
        progress: (byteCount) => {
          running.progress.add(byteCount);
          this.showProgress(running);
        },
      };
    const trzsz = this.trzszFilter(running);
    const giveBack = lendPickers(pickers);
    void this.untilTrzszIsDone(trzsz, offer.text).finally(giveBack).then(() => this.untilCommandCloses(running)).then(
      () => this.finish(running, trzsz.succeeded() || running.stopped ? undefined : 'The transfer failed: the terminal says why.'),
    );
  }

  /** Resolves once the command, after the library's last answer, has closed (TRZSZ_CLOSED), or the bound passed. */
  private untilCommandCloses(running: Running): Promise<void> {
    if (!running.answered || running.silent || this.running !== running) {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const giveUp = setTimeout(closed, MAX_TRZSZ_CLOSING_MS);
      function closed() {
        clearTimeout(giveUp);
        running.closing = undefined;
        resolve();
      }
      running.closing = { tail: '', closed };
    });
  }

  private watchForClosing(running: Running, data: Uint8Array): void {
    const closing = running.closing;
    if (!closing) {
      return;
    }
    const seen = closing.tail + latin1(data);
    if (seen.includes(TRZSZ_CLOSED)) {
      closing.closed();
    } else {
      closing.tail = seen.slice(-TRZSZ_CLOSED.length);
    }
  }

  /**
   * trzsz.js for `running`: its answers go to the command (and count as an
   * upload's progress), its own progress bar does not reach the terminal
   * (the page shows its own), and what it hands back once done does.
   */
  private trzszFilter(running: Running): { filter: TrzszFilter; feedOffer(text: Uint8Array): void; succeeded(): boolean } {
    let succeeded = false;
    let feedingOffer = false;
    const filter = new TrzszFilter({
      maxDataChunkSize: TRZSZ_MAX_PIECE_BYTES,
      writeToTerminal: (output) => {
        if (!feedingOffer && !filter.isTransferringFiles() && output instanceof Uint8Array) {
          this.host.writeToTerminal(output);
        }
      },
      sendToServer: (input) => {
        const bytes = typeof input === 'string' ? binaryStringBytes(input) : input;
        if (typeof input === 'string') {
          succeeded ||= input.startsWith(TRZSZ_EXIT);
          running.answered ||= TRZSZ_LAST_ANSWERS.some((answer) => input.startsWith(answer));
        }
        if (running.direction === 'upload' && filter.isTransferringFiles()) {
          // What goes up is the files and a little of the protocol's: never counted past the total.
          const { total, bytes: done } = running.progress;
          running.progress.add(total > 0 ? Math.min(bytes.length, Math.max(0, total - done)) : bytes.length);
          this.showProgress(running);
        }
        if (!running.silent) {
          this.host.sendInput(bytes);
        }
      },
    });
    running.trzsz = filter;
    return {
      filter,
      feedOffer: (text) => {
        // The page drew the offer already.
        feedingOffer = true;
        filter.processServerOutput(text);
        feedingOffer = false;
      },
      succeeded: () => succeeded,
    };
  }

  /** Hands trzsz.js the offer and resolves once it has taken it up and finished: it says so only by no longer transferring. */
  private async untilTrzszIsDone(trzsz: { filter: TrzszFilter; feedOffer(text: Uint8Array): void }, text: Uint8Array): Promise<void> {
    trzsz.feedOffer(text);
    const startBy = Date.now() + TRZSZ_START_MS;
    while (!trzsz.filter.isTransferringFiles() && Date.now() < startBy) {
      await delay(TRZSZ_POLL_MS);
    }
    while (trzsz.filter.isTransferringFiles()) {
      await delay(TRZSZ_POLL_MS);
    }
  }

  /** trzsz.js answers the offer that nothing is sent, with pickers the person closed. */
  private declineTrzsz(text: Uint8Array): void {
    const trzsz = this.trzszFilter(newRunning('trzsz', 'upload', [], 0));
    const giveBack = lendPickers({ kind: 'declined' });
    void this.untilTrzszIsDone(trzsz, text).finally(giveBack);
  }

  /**
   * Stops a running transfer: with `tellCommand`, through the library, whose
   * abort the command takes to give up; else (the console ended it, the
   * connection is gone) the library is just let go.
   */
  private stop(running: Running, why: string, tellCommand: boolean): void {
    if (running.stopped) {
      return;
    }
    running.stopped = true;
    running.silent = !tellCommand;
    running.why = why;
    this.status.textContent = tellCommand ? 'Cancelling…' : why;
    if (running.trzsz?.isTransferringFiles()) {
      running.trzsz.stopTransferringFiles();
    }
    const zmodem = running.zmodem;
    if (zmodem && !zmodem.has_ended()) {
      // zmodem.js's session is done with either way: the next offer gets a new scan.
      this.sentry = this.newSentry();
      if (tellCommand) {
        this.host.sendInput(ZMODEM_ABORT);
        this.drainThenFinish(running);
        return;
      }
    }
    if (running.protocol === 'zmodem' || !tellCommand) {
      this.finish(running);
    }
    // Else the trzsz transfer ends once the library has told the command (untilTrzszIsDone).
  }

  private drainThenFinish(running: Running): void {
    const quiet = () => {
      clearTimeout(giveUp);
      this.finish(running);
    };
    const giveUp = setTimeout(quiet, MAX_ABORT_DRAIN_MS);
    running.draining = { quiet, timer: setTimeout(quiet, ABORT_QUIET_MS) };
  }

  /** The library failed, and is done. */
  private fail(running: Running, error: unknown): void {
    const message = error instanceof Error ? error.message : String(error);
    this.stop(running, `The transfer failed: ${message}`, running.protocol === 'zmodem');
    this.finish(running);
  }

  /** The transfer is over on the page's side: the downloads are saved, or dropped if it stopped. */
  private finish(running: Running, why?: string): void {
    if (this.running !== running) {
      return;
    }
    this.running = undefined;
    if (running.draining) {
      clearTimeout(running.draining.timer);
    }
    running.closing?.closed();
    const failed = running.stopped || why !== undefined;
    void running.writes.then(async () => {
      for (const download of running.downloads) {
        await (failed ? download.discard() : download.finish());
      }
    }).finally(() => {
      this.host.sendEnd();
    });
    this.showEnd(running.why ?? why ?? `Done: ${this.filesLine(running)}.`);
  }

  private dragOver(event: DragEvent): void {
    if (event.dataTransfer?.types.includes('Files')) {
      event.preventDefault();
      event.dataTransfer.dropEffect = this.allowed && !this.running ? 'copy' : 'none';
    }
  }

  /** Dropped files go up with `trz` (`trz -d` for a folder), which the page types at the shell's prompt. */
  private drop(event: DragEvent): void {
    const transfer = event.dataTransfer;
    if (!transfer?.types.includes('Files')) {
      return;
    }
    event.preventDefault();
    const refusal = !this.allowed ? 'This page cannot send files: it only watches, or the console’s transfers are off.'
      : this.running || this.offer ? 'A transfer is under way: drop the files once it is done.'
        : this.host.dropRefusal();
    if (refusal) {
      this.host.tell(refusal);
      return;
    }
    const files = [...transfer.files];
    // A folder's size is its files', which trzsz.js finds as it walks it: until then the total is not known.
    const folders = [...transfer.items].some((item) => item.webkitGetAsEntry()?.isDirectory);
    const total = folders ? 0 : files.reduce((sum, file) => sum + file.size, 0);
    const running = newRunning('trzsz', 'upload', files.map((file) => file.name), total);
    const trzsz = this.trzszFilter(running);
    // The library reads the dropped items now, while the drop's data is readable, then types trz at the prompt.
    const upload = trzsz.filter.uploadFiles(transfer.items);
    this.dropping = {
      start: (text) => {
        this.dropping = undefined;
        this.running = running;
        this.host.sendStart({ protocol: 'trzsz', direction: 'upload', total, names: namesSummary(running.names) });
        this.show('Uploading', this.filesLine(running), false);
        this.showProgress(running);
        trzsz.feedOffer(text);
      },
    };
    upload.then(() => this.untilCommandCloses(running)).then(
      () => this.finish(running),
      (error: unknown) => {
        const message = error instanceof Error ? error.message : String(error);
        if (this.running === running) {
          this.fail(running, error);
        } else {
          this.host.tell(`The dropped files were not sent: ${message}. Is trzsz (pip install trzsz) installed where the command runs?`);
        }
      },
    ).finally(() => {
      this.dropping = undefined;
    });
  }

  private filesLine(running: Running): string {
    const names = running.names.length > 0 ? namesSummary(running.names) : 'files';
    const bytes = running.progress.total;
    return bytes > 0 ? `${names} (${formatBytes(bytes)})` : names;
  }

  private show(title: string, detail: string, asking: boolean): void {
    this.title.textContent = title;
    this.detail.textContent = detail;
    this.status.textContent = '';
    this.bar.hidden = asking;
    this.acceptButton.hidden = !asking;
    this.cancelButton.textContent = 'Cancel';
    this.elements.panel.hidden = false;
    this.elements.panel.dataset.state = asking ? 'asking' : 'running';
    (asking ? this.acceptButton : this.cancelButton).focus();
  }

  private showProgress(running: Running): void {
    if (this.running !== running) {
      return;
    }
    const fraction = running.progress.fraction;
    if (fraction === undefined) {
      this.bar.removeAttribute('value');
    } else {
      this.bar.value = fraction;
    }
    this.status.textContent = running.progress.describe();
  }

  private showEnd(message: string): void {
    this.status.textContent = message;
    this.acceptButton.hidden = true;
    this.cancelButton.textContent = 'Close';
    this.elements.panel.dataset.state = 'over';
  }

  private hide(): void {
    this.elements.panel.hidden = true;
    delete this.elements.panel.dataset.state;
  }
}

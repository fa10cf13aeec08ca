// What a file transfer shows and saves under, apart from the DOM: a remote
// name made a plain file name, sizes, and the progress (rate, time left).

/** Characters no file name of the person's machine may hold: path separators and what Windows refuses. */
const UNSAFE_IN_NAME = /[/\\<>:"|?*]/g;
/** Controls (C0, DEL, C1) and the marks that reorder text, which would make a name read as another. */
const INVISIBLE_IN_NAME = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
/** Longer names are cut: file systems take 255 bytes, and the browser adds " (1)" to a name taken. */
const MAX_NAME_LENGTH = 200;
const FALLBACK_NAME = 'download';

/**
 * The name a download is saved under: the last part of what the remote side
 * named (never a path), without controls or separators, never hidden, "." or "..".
 */
export function plainFileName(remote: string): string {
  const last = remote.split(/[/\\]/).filter((part) => part !== '').pop() ?? '';
  const cleaned = last.replace(INVISIBLE_IN_NAME, '').replace(UNSAFE_IN_NAME, '_').trim().replace(/^\.+/, '');
  const name = [...cleaned].slice(0, MAX_NAME_LENGTH).join('');
  return name === '' ? FALLBACK_NAME : name;
}

const UNITS = ['kB', 'MB', 'GB', 'TB'];

/** A size as people read it, in decimal units as the console's note writes it: "512 B", "2.1 MB". */
export function formatBytes(bytes: number): string {
  if (bytes < 1000) {
    return `${bytes} B`;
  }
  let value = bytes;
  let unit = 'B';
  for (const next of UNITS) {
    if (value < 1000) {
      break;
    }
    value /= 1000;
    unit = next;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}

/** A duration to come, to the second: "42 s", "3 min 05 s", "2 h 10 min". */
export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.ceil(seconds));
  if (whole < 60) {
    return `${whole} s`;
  }
  if (whole < 3600) {
    return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
  }
  return `${Math.floor(whole / 3600)} h ${String(Math.floor((whole % 3600) / 60)).padStart(2, '0')} min`;
}

/** What a transfer's start names: the one file, or how many. */
export function namesSummary(names: readonly string[]): string {
  return names.length === 1 ? names[0] : `${names.length} files`;
}

/** The rate is taken over about this long, so a pause or a burst moves it only for a while. */
const RATE_WINDOW_MS = 3000;

/** How far a transfer has come: bytes, the rate over the last seconds, and the time left when the total is known. */
export class TransferProgress {
  private readonly samples: { at: number; bytes: number }[] = [];
  private done = 0;

  /** `total`: the bytes to move, 0 when not known. */
  constructor(readonly total: number, private readonly now: () => number = Date.now) {
    this.samples.push({ at: now(), bytes: 0 });
  }

  get bytes(): number {
    return this.done;
  }

  add(byteCount: number): void {
    this.done += byteCount;
    const at = this.now();
    this.samples.push({ at, bytes: this.done });
    while (this.samples.length > 2 && at - this.samples[0].at > RATE_WINDOW_MS) {
      this.samples.shift();
    }
  }

  /** Bytes a second over the last few seconds; 0 until time has passed. */
  get rate(): number {
    const first = this.samples[0];
    const elapsedMs = this.now() - first.at;
    return elapsedMs > 0 ? ((this.done - first.bytes) * 1000) / elapsedMs : 0;
  }

  /** The share done, from 0 to 1; undefined while the total is not known. */
  get fraction(): number | undefined {
    return this.total > 0 ? Math.min(1, this.done / this.total) : undefined;
  }

  /** Seconds left at the current rate; undefined without a total or a rate. */
  get secondsLeft(): number | undefined {
    const rate = this.rate;
    return this.total > 0 && rate > 0 ? Math.max(0, this.total - this.done) / rate : undefined;
  }

  /** "3.2 MB of 10 MB, 1.1 MB/s, 6 s left", as far as it is known. */
  describe(): string {
    const parts = [this.total > 0 ? `${formatBytes(this.done)} of ${formatBytes(this.total)}` : formatBytes(this.done)];
    const rate = this.rate;
    if (rate > 0) {
      parts.push(`${formatBytes(Math.round(rate))}/s`);
    }
    const left = this.secondsLeft;
    if (left !== undefined) {
      parts.push(`${formatDuration(left)} left`);
    }
    return parts.join(', ');
  }
}

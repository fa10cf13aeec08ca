/**
 * Delays between reconnect attempts. A dropped connection usually comes back
 * within seconds (a network change, a proxy's restart), so for the first
 * FAST_WINDOW_MS the page tries again every FAST_DELAY_MS, and is live again
 * a moment after the network is; past that, outages are long and the delay
 * doubles up to MAX_DELAY_MS. Jitter keeps the pages of a restarted console
 * from coming back in step.
 */
const FAST_DELAY_MS = 200;
const FAST_WINDOW_MS = 15_000;
const SLOW_FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 30_000;
const JITTER = 0.2;

export class Backoff {
  private slowAttempt = 0;

  constructor(private readonly random: () => number = Math.random) {}

  /** The delay before the next attempt, `sinceLossMs` after the connection was lost. */
  next(sinceLossMs: number): number {
    let base = FAST_DELAY_MS;
    if (sinceLossMs >= FAST_WINDOW_MS) {
      base = Math.min(MAX_DELAY_MS, SLOW_FIRST_DELAY_MS * 2 ** this.slowAttempt);
      this.slowAttempt++;
    }
    return Math.round(base * (1 - JITTER + this.random() * 2 * JITTER));
  }

  /** Start over after a connection that worked. */
  reset(): void {
    this.slowAttempt = 0;
  }
}

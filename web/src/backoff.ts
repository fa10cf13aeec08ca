/**
 * Delays between reconnect attempts. A dropped connection usually comes back
 * within seconds (a network change, a proxy's restart), so for the first
 * FAST_WINDOW_MS the page tries again every FAST_DELAY_MS, and is live again
 * a moment after the network is. While the console still holds the session
 * (its grace period), the page tries at least every HELD_DELAY_MS, and once
 * in the grace's last second, so that a network back in time finds the
 * session. Past the grace the session is likely gone and outages are long:
 * the delay doubles up to MAX_DELAY_MS. Jitter keeps the pages of a
 * restarted console from coming back in step.
 */
const FAST_DELAY_MS = 200;
const FAST_WINDOW_MS = 15_000;
const HELD_DELAY_MS = 2000;
/** The try in the grace's last second comes this long before its end. */
const LAST_TRY_BEFORE_END_MS = 500;
const LAST_SECOND_MS = 1000;
const SLOW_FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 30_000;
const JITTER = 0.2;

export class Backoff {
  private slowAttempt = 0;

  constructor(private readonly random: () => number = Math.random) {}

  /** The delay before the next attempt, `sinceLossMs` after the connection was lost, of a session held for `graceMs`. */
  next(sinceLossMs: number, graceMs: number): number {
    if (sinceLossMs < FAST_WINDOW_MS) {
      return Math.round(FAST_DELAY_MS * (1 - JITTER + this.random() * 2 * JITTER));
    }
    const lastSecond = graceMs - LAST_SECOND_MS;
    if (sinceLossMs < lastSecond) {
      // Jitter only shortens the delay: never more than HELD_DELAY_MS.
      const delay = Math.round(HELD_DELAY_MS * (1 - this.random() * JITTER));
      return Math.min(delay, Math.max(0, graceMs - LAST_TRY_BEFORE_END_MS - sinceLossMs));
    }
    if (sinceLossMs < graceMs) {
      // The try in the last second was made: the next comes after the grace, as the first of the slow ones.
      return Math.max(0, graceMs - sinceLossMs) + this.slowDelay();
    }
    return this.slowDelay();
  }

  /** Start over after a connection that worked. */
  reset(): void {
    this.slowAttempt = 0;
  }

  private slowDelay(): number {
    const base = Math.min(MAX_DELAY_MS, SLOW_FIRST_DELAY_MS * 2 ** this.slowAttempt);
    this.slowAttempt++;
    return Math.round(base * (1 - JITTER + this.random() * 2 * JITTER));
  }
}

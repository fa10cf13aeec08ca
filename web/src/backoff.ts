/** Delays between reconnect attempts: doubling from the first to the last, with jitter. */
const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 30_000;
const JITTER = 0.2;

export class Backoff {
  private attempt = 0;

  /** The delay before the next attempt. */
  next(): number {
    const base = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** this.attempt);
    this.attempt++;
    return Math.round(base * (1 - JITTER + Math.random() * 2 * JITTER));
  }

  /** Start over after a connection that worked. */
  reset(): void {
    this.attempt = 0;
  }
}

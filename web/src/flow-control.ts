// The page's side of flow control: acknowledging output once xterm.js has parsed it.
/**
 * Acknowledges output to the server once xterm.js has parsed it, so the
 * server pauses a flooding command instead of letting the page fall behind.
 *
 * xterm.js parses queued output in slices of a few milliseconds, calling the
 * write callbacks of a slice one after another in one task. The bytes of a
 * slice go out as one ack when that task ends: acknowledging every message
 * instead cost the page as much time in WebSocket sends as in parsing output
 * at full speed (bench/README.md), and an ack sent mid-slice could not bring
 * the server's next output in any sooner than the slice's end.
 */
export class OutputAcknowledger {
  private parsedBytes = 0;
  private flushQueued = false;

  constructor(private readonly sendAck: (byteCount: number) => void) {}

  /** Call when handing `byteCount` output bytes to the terminal; pass the result as the write callback. */
  writeCallback(byteCount: number): () => void {
    return () => {
      this.parsedBytes += byteCount;
      if (!this.flushQueued) {
        this.flushQueued = true;
        queueMicrotask(() => this.flush());
      }
    };
  }

  private flush(): void {
    this.flushQueued = false;
    if (this.parsedBytes > 0) {
      this.sendAck(this.parsedBytes);
      this.parsedBytes = 0;
    }
  }
}

/** Processed output bytes worth an ack of their own, well under the server's low watermark. */
const ACK_BATCH_BYTES = 8 * 1024;

/**
 * Acknowledges output to the server once xterm.js has processed it, so the
 * server pauses a flooding command instead of letting the page fall behind.
 * Acks go out in batches, and always when the write queue drains, so that no
 * processed byte stays unacknowledged.
 */
export class OutputAcknowledger {
  private processedBytes = 0;
  private pendingWrites = 0;

  constructor(private readonly sendAck: (byteCount: number) => void) {}

  /** Call when handing `byteCount` output bytes to the terminal; pass the result as the write callback. */
  writeCallback(byteCount: number): () => void {
    this.pendingWrites++;
    return () => {
      this.pendingWrites--;
      this.processedBytes += byteCount;
      if (this.processedBytes >= ACK_BATCH_BYTES || this.pendingWrites === 0) {
        this.flush();
      }
    };
  }

  private flush(): void {
    if (this.processedBytes > 0) {
      this.sendAck(this.processedBytes);
      this.processedBytes = 0;
    }
  }
}

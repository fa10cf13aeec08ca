// The parts of zmodem.js (which ships no types) that transfers.ts uses, as its
// documentation describes them.
declare module 'zmodem.js' {
  type Octets = number[] | Uint8Array;

  interface FileDetails {
    name: string;
    size?: number | null;
    mtime?: Date | number | null;
    files_remaining?: number | null;
    bytes_remaining?: number | null;
  }

  interface Offer {
    get_details(): FileDetails;
    accept(options?: { on_input?: (payload: number[]) => void }): Promise<unknown>;
  }

  interface Transfer {
    send(piece: Octets): void;
    end(piece?: Octets): Promise<unknown>;
  }

  interface Session {
    type: 'send' | 'receive';
    on(event: 'offer', handler: (offer: Offer) => void): void;
    on(event: 'session_end', handler: () => void): void;
    start(): void;
    send_offer(details: FileDetails): Promise<Transfer | undefined>;
    close(): Promise<unknown>;
    has_ended(): boolean;
  }

  interface Detection {
    confirm(): Session;
    deny(): void;
    is_valid(): boolean;
    /** "send": the command waits for files (rz); "receive": it offers them (sz). */
    get_session_role(): 'send' | 'receive';
  }

  class Sentry {
    constructor(options: {
      to_terminal(octets: number[]): void;
      sender(octets: number[]): void;
      on_detect(detection: Detection): void;
      on_retract(): void;
    });
    consume(input: ArrayBuffer | Uint8Array | number[]): void;
  }
}

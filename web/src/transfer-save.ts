// Where a download goes while it arrives, and how it reaches the browser's
// downloads, with the page's memory bounded however big the file.
//
// A download is written, piece by piece, to a file in the origin's private
// file system (navigator.storage.getDirectory(): no picker, no permission
// prompt, on disk), then handed to the browser's downloads as that file,
// which the browser copies from disk. Where the browser has no such file
// system (a page over plain http from another machine is no secure context),
// the pieces are kept as blobs, which the browser keeps out of the page's
// own memory (in its blob store, on disk beyond a bound), and joined at the
// end without a copy in the page.
//
// Not a service worker that streams the download: the console serves one
// document, and a worker needs a script at a path of its own. Not the File
// System Access API's save picker: it needs a click per file, and browsers
// other than Chromium lack it.

/** Where the page keeps downloads that are arriving or waiting for the browser to copy them. */
const SPOOL_DIRECTORY = 'pelicorn-downloads';
/** A spooled file older than this is a former page's (the browser has long copied it) and goes. */
const SPOOL_KEEP_MS = 10 * 60 * 1000;
/** Pieces are gathered to this many bytes for each write: the protocols hand over a few KiB at a time. */
const WRITE_BYTES = 256 * 1024;

/** A file being downloaded. */
export interface DownloadFile {
  write(piece: Uint8Array<ArrayBuffer>): Promise<void>;
  /** The file is whole: the browser saves it under `name`. */
  finish(): Promise<void>;
  /** The transfer stopped: nothing is saved, and what came is dropped. */
  discard(): Promise<void>;
}

/** Opens a download to be saved as `name` (a plain file name, plainFileName's). */
export async function openDownload(name: string): Promise<DownloadFile> {
  let file: DownloadFile;
  try {
    file = await spooledDownload(name);
  } catch {
    file = blobDownload(name);
  }
  return gathered(file);
}

/** `file`, written in pieces of WRITE_BYTES. */
function gathered(file: DownloadFile): DownloadFile {
  let pieces: Uint8Array[] = [];
  let bytes = 0;
  const flush = async () => {
    if (bytes === 0) {
      return;
    }
    const whole = new Uint8Array(bytes);
    let at = 0;
    for (const piece of pieces) {
      whole.set(piece, at);
      at += piece.length;
    }
    pieces = [];
    bytes = 0;
    await file.write(whole);
  };
  return {
    async write(piece) {
      pieces.push(piece);
      bytes += piece.length;
      if (bytes >= WRITE_BYTES) {
        await flush();
      }
    },
    async finish() {
      await flush();
      await file.finish();
    },
    async discard() {
      pieces = [];
      bytes = 0;
      await file.discard();
    },
  };
}

/** Hands `file` to the browser's downloads under `name`. */
export function saveToDownloads(file: Blob, name: string): void {
  // As plain bytes: a browser adds an extension of its own to a name without one when the type says text.
  const url = URL.createObjectURL(new Blob([file], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The browser reads the object as it saves it; the URL goes once it has had time to start.
  setTimeout(() => URL.revokeObjectURL(url), SPOOL_KEEP_MS);
}

async function spooledDownload(name: string): Promise<DownloadFile> {
  const root = await navigator.storage.getDirectory();
  const spool = await root.getDirectoryHandle(SPOOL_DIRECTORY, { create: true });
  await dropOldSpooledFiles(spool);
  const spoolName = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  const handle = await spool.getFileHandle(spoolName, { create: true });
  const writable = await handle.createWritable();
  return {
    write: (piece) => writable.write(piece),
    async finish() {
      await writable.close();
      saveToDownloads(await handle.getFile(), name);
    },
    async discard() {
      await writable.abort().catch(() => undefined);
      await spool.removeEntry(spoolName).catch(() => undefined);
    },
  };
}

/** Removes what former downloads left in the spool; the file names start with the time they were made. */
async function dropOldSpooledFiles(spool: FileSystemDirectoryHandle): Promise<void> {
  const now = Date.now();
  const old: string[] = [];
  for await (const entryName of spool.keys()) {
    const madeAt = Number.parseInt(entryName, 10);
    if (!(now - madeAt < SPOOL_KEEP_MS)) {
      old.push(entryName);
    }
  }
  await Promise.all(old.map((entryName) => spool.removeEntry(entryName).catch(() => undefined)));
}

function blobDownload(name: string): DownloadFile {
  let pieces: Blob[] = [];
  return {
    async write(piece) {
      // A blob per piece: the page's copy of the bytes can go at once.
      pieces.push(new Blob([piece]));
    },
    async finish() {
      saveToDownloads(new Blob(pieces), name);
      pieces = [];
    },
    async discard() {
      pieces = [];
    },
  };
}

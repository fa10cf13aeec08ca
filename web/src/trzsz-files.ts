// The files trzsz.js reads and writes, from the page's own choosers.
//
// In a browser, trzsz.js asks the File System Access API's pickers
// (showOpenFilePicker, showDirectoryPicker) for what to upload and where to
// save, and has no option to be given files instead. While a transfer the
// person accepted runs, the page lends it pickers of its own that answer at
// once with what the person chose in the page's file chooser (a folder's
// files carry their paths in it), or with the downloads: each file the
// library writes goes to the browser's downloads under its plain name. So the
// person picks once, in the page's dialog, in any browser, and nothing
// prompts again.
import { openDownload, type DownloadFile } from './transfer-save';
import { plainFileName } from './transfer-format';

/** What the page's pickers answer for one transfer. */
export type LentPickers =
  | { kind: 'upload'; files: readonly File[]; folder: boolean }
  /** `opened`: a file trzsz.js writes; the room saves it once the whole transfer succeeded, or drops it. */
  | { kind: 'download'; progress: (byteCount: number) => void; opened: (name: string, file: DownloadFile) => void }
  | { kind: 'declined' };

type PickerName = 'showOpenFilePicker' | 'showDirectoryPicker';
const PICKERS: readonly PickerName[] = ['showOpenFilePicker', 'showDirectoryPicker'];

/** Lends `pickers` to trzsz.js; the result gives the browser's own back. */
export function lendPickers(pickers: LentPickers): () => void {
  const own = PICKERS.map((name) => [name, Object.getOwnPropertyDescriptor(window, name)] as const);
  const answers: Record<PickerName, () => Promise<unknown>> = {
    showOpenFilePicker: async () => {
      if (pickers.kind !== 'upload' || pickers.folder) {
        throw declined();
      }
      return pickers.files.map(fileHandle);
    },
    showDirectoryPicker: async () => {
      if (pickers.kind === 'upload' && pickers.folder) {
        return folderHandle(pickers.files);
      }
      if (pickers.kind === 'download') {
        return downloadsFolder(pickers);
      }
      throw declined();
    },
  };
  for (const name of PICKERS) {
    Object.defineProperty(window, name, { value: answers[name], configurable: true, writable: true });
  }
  return () => {
    for (const [name, descriptor] of own) {
      if (descriptor) {
        Object.defineProperty(window, name, descriptor);
      } else {
        delete (window as unknown as Record<string, unknown>)[name];
      }
    }
  };
}

/** What a picker the person closed throws: trzsz.js then answers the command that nothing is sent. */
function declined(): DOMException {
  return new DOMException('The person declined the transfer', 'AbortError');
}

interface FileEntry { kind: 'file'; name: string; getFile(): Promise<File> }
interface FolderEntry {
  kind: 'directory';
  name: string;
  values(): AsyncIterableIterator<FileEntry | FolderEntry>;
  getFileHandle(name: string): Promise<FileEntry>;
  getDirectoryHandle(name: string): Promise<FolderEntry>;
}

function fileHandle(file: File): FileEntry {
  return { kind: 'file', name: file.name, getFile: async () => file };
}

/** A folder as a tree of entries, from files chosen with their paths (`webkitRelativePath`: "photos/2024/a.jpg"). */
function folderHandle(files: readonly File[]): FolderEntry {
  type Node = { files: Map<string, File>; folders: Map<string, Node> };
  const newNode = (): Node => ({ files: new Map(), folders: new Map() });
  const top = newNode();
  let topName = 'folder';
  for (const file of files) {
    const parts = (file.webkitRelativePath || file.name).split('/');
    topName = parts.length > 1 ? parts[0] : topName;
    let node = top;
    for (const part of parts.slice(parts.length > 1 ? 1 : 0, -1)) {
      const next = node.folders.get(part) ?? newNode();
      node.folders.set(part, next);
      node = next;
    }
    node.files.set(parts[parts.length - 1], file);
  }
  const entry = (name: string, node: Node): FolderEntry => ({
    kind: 'directory',
    name,
    async *values() {
      for (const [fileName, file] of node.files) {
        yield { ...fileHandle(file), name: fileName };
      }
      for (const [folderName, folder] of node.folders) {
        yield entry(folderName, folder);
      }
    },
    getFileHandle: async (fileName) => {
      const file = node.files.get(fileName);
      if (!file) {
        throw new DOMException(`no file ${fileName}`, 'NotFoundError');
      }
      return { ...fileHandle(file), name: fileName };
    },
    getDirectoryHandle: async (folderName) => {
      const folder = node.folders.get(folderName);
      if (!folder) {
        throw new DOMException(`no folder ${folderName}`, 'NotFoundError');
      }
      return entry(folderName, folder);
    },
  });
  return entry(topName, top);
}

/**
 * The browser's downloads as a folder trzsz.js writes into. A downloaded
 * folder's files land there side by side under their own plain names: a
 * browser's download is one file, never a path.
 */
function downloadsFolder(pickers: Extract<LentPickers, { kind: 'download' }>): unknown {
  const folder = {
    kind: 'directory',
    name: 'Downloads',
    // trzsz.js looks for a free name among these; the browser itself numbers a name taken.
    async *values() { /* nothing listed */ },
    getDirectoryHandle: async () => folder,
    getFileHandle: async (name: string) => ({
      kind: 'file',
      name,
      createWritable: async () => writer(await openDownload(plainFileName(name)), name),
    }),
  };
  const writer = (file: DownloadFile, name: string) => {
    pickers.opened(name, file);
    return {
      write: async (piece: Uint8Array<ArrayBuffer>) => {
        await file.write(piece);
        pickers.progress(piece.length);
      },
      // trzsz.js closes a file as its last byte comes, before it checks the
      // whole, and when it gives up: the room saves or drops it at the end.
      close: async () => undefined,
      abort: async () => undefined,
    };
  };
  return folder;
}

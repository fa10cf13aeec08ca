// The tab's session, kept in sessionStorage so that a reload (or a tab the
// browser discarded) resumes it: its token, the output offset reached, and
// the screen as it stood at that offset.

const STORAGE_KEY = 'pelicorn.session';

export interface SavedSession {
  /** The session's resume token. */
  token: Uint8Array;
  /** Output bytes of the session processed into `screen` (or received, without one). */
  offset: number;
  /** How long the console holds the session without a page, as its hello said. */
  graceMs?: number;
  /** The terminal as @xterm/addon-serialize wrote it, at `offset`. */
  screen?: string;
  /** The size a shared session's console set, which the screen is drawn at. */
  columns?: number;
  rows?: number;
}

type StoredSession = Omit<SavedSession, 'token'> & { token: number[] };

/** The saved session of this tab, if any. */
export function loadSession(): SavedSession | undefined {
  try {
    const text = sessionStorage.getItem(STORAGE_KEY);
    if (!text) {
      return undefined;
    }
    const stored = JSON.parse(text) as StoredSession;
    if (!Array.isArray(stored.token) || !Number.isSafeInteger(stored.offset)) {
      return undefined;
    }
    const whole = (value: unknown) => (Number.isSafeInteger(value) ? value as number : undefined);
    return {
      token: Uint8Array.from(stored.token), offset: stored.offset, graceMs: whole(stored.graceMs), screen: stored.screen,
      columns: whole(stored.columns), rows: whole(stored.rows),
    };
  } catch {
    return undefined; // storage disabled or its entry damaged: start afresh
  }
}

/** Saves the session; a screen too large for the storage is left out. */
export function saveSession(session: SavedSession): void {
  const stored: StoredSession = { ...session, token: Array.from(session.token) };
  try {
    sessionStorage.setItem(STORAGE_KEY, JSON.stringify(stored));
  } catch {
    try {
      sessionStorage.setItem(STORAGE_KEY, JSON.stringify({ ...stored, screen: undefined }));
    } catch {
      // Storage disabled: a reload starts a new session.
    }
  }
}

export function forgetSession(): void {
  try {
    sessionStorage.removeItem(STORAGE_KEY);
  } catch {
    // Storage disabled: nothing was saved.
  }
}

// What a paste may send. A program that asks for bracketed paste trusts the
// end marker to mean the paste is over: pasted text that holds the marker
// itself (copied from a hostile web page) would end the paste early, and
// whatever follows it would run as typed. So no paste carries either marker
// of its own; only the terminal's bracket around it remains.

export const PASTE_START = '\x1b[200~';
export const PASTE_END = '\x1b[201~';
/** The same markers with the one-byte CSI that some programs also take. */
const MARKERS = /(?:\x1b\[|\x9b)20[01]~/g;

/** `text` without the bracketed-paste markers; removing one cannot leave another behind. */
export function withoutPasteMarkers(text: string): string {
  let cleaned = text;
  for (;;) {
    const next = cleaned.replace(MARKERS, '');
    if (next === cleaned) {
      return cleaned;
    }
    cleaned = next;
  }
}

/**
 * Input from the terminal with no marker in it but the bracket the terminal
 * put around a paste (`bracketed`: the program asked for bracketed paste).
 * Keys never send the markers, so every path a paste can take (the
 * browser's paste, the key bar's, the terminal's own) comes through here.
 */
export function guardedInput(data: string, bracketed: boolean): string {
  const wrapped = bracketed && data.length >= PASTE_START.length + PASTE_END.length
    && data.startsWith(PASTE_START) && data.endsWith(PASTE_END);
  if (!wrapped) {
    return withoutPasteMarkers(data);
  }
  return PASTE_START + withoutPasteMarkers(data.slice(PASTE_START.length, -PASTE_END.length)) + PASTE_END;
}

// Links in the output, whether a program marked them (OSC 8) or the page
// found them in the text: one rule for both. Output is untrusted, and the
// text of a link need not be its target, so the page shows the real target
// before opening anything, and opens web and mail addresses only.

/** The schemes a link may open, each in a new tab that cannot reach back to this page. */
const OPENED_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

export type LinkDecision =
  | { open: true; target: string }
  | { open: false; target: string };

/**
 * What to do with a link to `uri`: open it (its normalised address, which
 * is what the browser would go to), or only show it. Anything that is not
 * an absolute http, https or mailto address is only shown.
 */
export function linkDecision(uri: string): LinkDecision {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return { open: false, target: uri };
  }
  return { open: OPENED_SCHEMES.has(url.protocol), target: url.href };
}

/** Opens `target` in a new tab with no opener and no referrer. */
export function openInNewTab(target: string): void {
  window.open(target, '_blank', 'noopener,noreferrer');
}

/**
 * For a page without the link card (a recording's replay): opens a link by
 * the same rule, with no question first; anything else is left alone.
 */
export function openLink(_event: MouseEvent, uri: string): void {
  const decision = linkDecision(uri);
  if (decision.open) {
    openInNewTab(decision.target);
  }
}

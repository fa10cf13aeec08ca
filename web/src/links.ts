/** Opens a link found in the output in a new tab that cannot reach back to this page. */
export function openLink(_event: MouseEvent, uri: string): void {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return;
  }
  // Output is untrusted: only ever follow web addresses, never script URLs.
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    window.open(url.href, '_blank', 'noopener,noreferrer');
  }
}

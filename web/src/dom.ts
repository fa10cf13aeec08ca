// The page's own elements, found by id, for the terminal page and the replay.

/** The element with this id, which the page's document always holds: its absence is a fault of the build. */
export function byId(id: string): HTMLElement {
  const element = document.getElementById(id);
  if (!element) {
    throw new Error(`the page lacks its #${id} element`);
  }
  return element;
}

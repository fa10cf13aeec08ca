// How the page draws a terminal whose size the console sets (a shared
// session) rather than the page's container: scaled down to fit when larger
// (down to a readable size, then scrolled), at the top of the page; centred
// with a margin when smaller. A button switches between that fit and the
// terminal's own size.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { DisposableStore, listen, toDisposable } from './disposables';

/** The smallest text scaling goes down to, in CSS pixels; beyond it, the container scrolls. */
export const MIN_READABLE_FONT_PX = 9;

/** How a terminal larger than the page is drawn: scaled down to fit, or at its own size and scrolled. */
export type SharedView = 'fit' | 'actual';

/**
 * How much to scale a terminal of `size` CSS pixels drawn with `fontSize`
 * text into `room`: all of it when that keeps the text readable; else its
 * width, as far down as the readable size, the rest scrolled to (a phone
 * shows a wide terminal's lines across, rather than a short terminal
 * whole in a strip across its top).
 */
export function fittingScale(size: { width: number; height: number }, room: { width: number; height: number }, fontSize: number): number {
  const readable = Math.min(1, MIN_READABLE_FONT_PX / fontSize);
  const whole = Math.min(1, room.width / size.width, room.height / size.height);
  return whole >= readable ? whole : Math.max(readable, Math.min(1, room.width / size.width));
}

/** Mouse events xterm.js reads positions from, for selecting, links and mouse reporting. */
const POINTER_EVENTS = ['mousedown', 'mousemove', 'mouseup', 'dblclick', 'contextmenu', 'auxclick'] as const;

/** Marks the events this module dispatches, so that it lets them through. */
const corrected = new WeakSet<Event>();

export class SharedLayout implements IDisposable {
  private readonly disposables = new DisposableStore();
  private active = false;
  private view: SharedView = 'fit';
  private scale = 1;
  /** A button went down over the terminal: its drag is the terminal's wherever the pointer goes. */
  private dragging = false;

  /** `viewButton` switches between the fit and the terminal's own size; shown while the terminal is larger than the page. */
  constructor(private readonly terminal: Terminal, private readonly container: HTMLElement, private readonly viewButton: HTMLButtonElement) {
    const element = terminal.element!;
    this.disposables.add(listen(viewButton, 'click', () => {
      this.setView(this.view === 'fit' ? 'actual' : 'fit');
      terminal.focus();
    }));
    const observer = new ResizeObserver(() => this.update());
    observer.observe(container);
    observer.observe(this.screen());
    this.disposables.add(toDisposable(() => observer.disconnect()));
    this.disposables.add(terminal.onResize(() => this.update()));
    for (const type of POINTER_EVENTS) {
      this.disposables.add(listen(window, type, (event) => this.correctPointer(event, element), { capture: true }));
    }
  }

  /** Whether the console sets the terminal's size; otherwise the terminal fills its container as usual. */
  setActive(active: boolean): void {
    this.active = active;
    this.container.classList.toggle('follows-console', active);
    this.update();
  }

  setView(view: SharedView): void {
    this.view = view;
    this.update();
  }

  /** How much the terminal is scaled down (1: not at all). */
  get currentScale(): number {
    return this.scale;
  }

  dispose(): void {
    this.disposables.dispose();
  }

  private screen(): HTMLElement {
    return this.terminal.element!.querySelector<HTMLElement>('.xterm-screen')!;
  }

  private update(): void {
    const element = this.terminal.element!;
    const viewport = element.querySelector<HTMLElement>('.xterm-viewport')!;
    if (!this.active) {
      this.scale = 1;
      this.viewButton.hidden = true;
      for (const style of [element.style, viewport.style]) {
        style.width = style.height = style.right = style.bottom = style.transform = style.transformOrigin = '';
      }
      return;
    }
    // The terminal's own size: its rows, and the scroll bar of its scrollback beside them.
    const width = this.screen().offsetWidth + viewport.offsetWidth - viewport.clientWidth;
    const height = this.screen().offsetHeight;
    const room = { width: this.container.clientWidth, height: this.container.clientHeight };
    if (width === 0 || height === 0 || room.width === 0 || room.height === 0) {
      return;
    }
    const fontSize = this.terminal.options.fontSize ?? MIN_READABLE_FONT_PX;
    this.scale = this.view === 'fit' ? fittingScale({ width, height }, room, fontSize) : 1;
    this.showViewButton(width > room.width || height > room.height);
    const left = Math.max(0, (room.width - width * this.scale) / 2);
    // Scaled down, it starts at the top, where a person reads first; a
    // smaller terminal sits in the middle of its margin.
    const top = this.scale < 1 ? 0 : Math.max(0, (room.height - height) / 2);
    // The scrollback's scroller keeps the terminal's own size, while the
    // element takes the scaled size in the layout: what the container
    // scrolls over, when it must, is the terminal as drawn.
    Object.assign(viewport.style, { right: 'auto', bottom: 'auto', width: `${width}px`, height: `${height}px` });
    Object.assign(element.style, {
      // Rounded down: a fraction of a pixel over would give the container scroll bars.
      width: `${Math.floor(width * this.scale)}px`,
      height: `${Math.floor(height * this.scale)}px`,
      transformOrigin: '0 0',
      transform: `translate(${left}px, ${top}px) scale(${this.scale})`,
    });
  }

  private showViewButton(larger: boolean): void {
    this.viewButton.hidden = !larger;
    const fit = this.view === 'fit';
    this.viewButton.textContent = fit ? '1:1' : 'Fit';
    this.viewButton.title = fit ? 'Show the terminal at its own size, scrolled' : 'Fit the terminal to the page';
    this.viewButton.setAttribute('aria-pressed', String(!fit));
  }

  /**
   * xterm.js finds the cell under the pointer from the pointer's distance to
   * the screen's corner in CSS pixels, unaware of a scale: a mouse event
   * over the scaled terminal is handed on with its position scaled back, so
   * that selecting, links and the mouse of full-screen programs hit the
   * cell under the pointer.
   */
  private correctPointer(event: MouseEvent, element: HTMLElement): void {
    if (corrected.has(event)) {
      return;
    }
    const over = event.target instanceof Node && element.contains(event.target);
    if (event.type === 'mousedown') {
      this.dragging = over;
    }
    const ours = over || (this.dragging && (event.type === 'mousemove' || event.type === 'mouseup'));
    if (event.type === 'mouseup') {
      this.dragging = false;
    }
    if (this.scale === 1 || !ours || !event.target) {
      return;
    }
    event.stopImmediatePropagation();
    const corner = this.screen().getBoundingClientRect();
    const copy = new MouseEvent(event.type, {
      bubbles: event.bubbles, cancelable: event.cancelable, composed: event.composed, view: event.view, detail: event.detail,
      screenX: event.screenX, screenY: event.screenY,
      clientX: corner.left + (event.clientX - corner.left) / this.scale,
      clientY: corner.top + (event.clientY - corner.top) / this.scale,
      ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
      button: event.button, buttons: event.buttons, relatedTarget: event.relatedTarget,
    });
    corrected.add(copy);
    event.target.dispatchEvent(copy);
    if (copy.defaultPrevented) {
      event.preventDefault();
    }
  }
}

// Disposing of what a part of the page set up (listeners, timers, addons) in
// one call, newest first, so that nothing outlives the part that made it.
import type { IDisposable } from '@xterm/xterm';

/** Disposables collected as they are made and disposed of together, newest first. */
export class DisposableStore implements IDisposable {
  private readonly items: IDisposable[] = [];

  add<T extends IDisposable>(item: T): T {
    this.items.push(item);
    return item;
  }

  dispose(): void {
    for (const item of this.items.splice(0).reverse()) {
      item.dispose();
    }
  }
}

export function toDisposable(dispose: () => void): IDisposable {
  return { dispose };
}

export function listen<K extends keyof WindowEventMap>(
  target: Window,
  type: K,
  listener: (event: WindowEventMap[K]) => void,
  options?: AddEventListenerOptions,
): IDisposable;
export function listen<K extends keyof DocumentEventMap>(
  target: Document,
  type: K,
  listener: (event: DocumentEventMap[K]) => void,
  options?: AddEventListenerOptions,
): IDisposable;
export function listen<K extends keyof HTMLElementEventMap>(
  target: HTMLElement,
  type: K,
  listener: (event: HTMLElementEventMap[K]) => void,
  options?: AddEventListenerOptions,
): IDisposable;
export function listen(
  target: EventTarget,
  type: string,
  listener: (event: Event) => void,
  options?: AddEventListenerOptions,
): IDisposable {
  target.addEventListener(type, listener, options);
  return toDisposable(() => target.removeEventListener(type, listener, options));
}

// The replay page: a recording played on the console's own terminal, in its
// fonts and theme, with play and pause, speed, seeking and the markers as
// chapters. A recording is a program's output and may hold anything: the
// terminal takes no input, answers go nowhere (the page has no connection,
// and its policy allows none), no clipboard is written, and links open as on
// the live page.
import { Terminal, type IDisposable } from '@xterm/xterm';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import './style.css';
import './replay.css';
import { DisposableStore, listen } from './disposables';
import { byId } from './dom';
import { LinkPrompt } from './link-prompt';
import { operatorOptions } from './operator-options';
import { clockText, parseRecording, stepsUntil, type Recording } from './recording';
import { StatusOverlay } from './status-overlay';

/** How far the arrow keys move the position, in seconds. */
const ARROW_STEP_S = 5;

function part<T extends HTMLElement>(parent: HTMLElement, selector: string): T {
  return parent.querySelector(selector) as T;
}

/** The recording the page holds, as the text of its file. */
function embeddedRecording(): string {
  const parsed: unknown = JSON.parse(byId('pelicorn-recording').textContent ?? '""');
  return typeof parsed === 'string' ? parsed : '';
}

/** Plays a recording on a terminal: the screen at any moment is the steps up to it, written in order. */
class Player implements IDisposable {
  readonly terminal: Terminal;
  /** Seconds into the recording that the screen shows. */
  position = 0;
  playing = false;
  speed = 1;
  private shown = 0; // the steps written to the terminal
  private lastFrame = 0;
  private frame = 0;
  private written: Promise<void> = Promise.resolve();
  private readonly disposables = new DisposableStore();
  private readonly controls: HTMLElement;

  constructor(readonly recording: Recording, container: HTMLElement, controls: HTMLElement, chapters: HTMLElement) {
    this.controls = controls;
    const links = this.disposables.add(new LinkPrompt(byId('link-prompt'), () => controls.focus()));
    this.terminal = this.disposables.add(new Terminal({
      allowProposedApi: true,
      disableStdin: true,
      cols: recording.columns,
      rows: recording.rows,
      fontFamily: operatorOptions.fontFamily,
      fontSize: operatorOptions.fontSize,
      scrollback: operatorOptions.scrollback,
      theme: operatorOptions.theme,
      // OSC 8 links meet the live page's rule: shown, and opened only for web and mail addresses.
      linkHandler: { activate: (_event, uri) => links.show(uri), allowNonHttpProtocols: true },
    }));
    this.terminal.open(container);
    const unicode = this.disposables.add(new Unicode11Addon());
    this.terminal.loadAddon(unicode);
    this.terminal.unicode.activeVersion = '11';
    this.terminal.loadAddon(this.disposables.add(new WebLinksAddon((_event, uri) => links.show(uri))));
    this.disposables.add(this.terminal.onTitleChange((title) => {
      document.title = title || recording.title || 'pelicorn replay';
    }));
    document.title = recording.title || 'pelicorn replay';

    const seek = part<HTMLInputElement>(controls, '.seek');
    seek.max = String(recording.duration);
    this.disposables.add(listen(part(controls, '.play'), 'click', () => this.toggle()));
    this.disposables.add(listen(seek, 'input', () => void this.seek(Number(seek.value))));
    this.disposables.add(listen(part<HTMLSelectElement>(controls, '.speed'), 'change', (event) => {
      this.speed = Number((event.target as HTMLSelectElement).value) || 1;
    }));
    this.chapterList(chapters, part(controls, '.chapters-button'));
    this.disposables.add(listen(window, 'keydown', (event) => this.onKey(event)));
    this.showPosition();
  }

  /** Plays from where it is (from the start again once at the end). */
  play(): void {
    if (this.playing) {
      return;
    }
    if (this.position >= this.recording.duration) {
      void this.seek(0);
    }
    this.playing = true;
    this.lastFrame = performance.now();
    this.frame = requestAnimationFrame((now) => this.onFrame(now));
    this.showPosition();
  }

  pause(): void {
    this.playing = false;
    cancelAnimationFrame(this.frame);
    this.showPosition();
  }

  toggle(): void {
    if (this.playing) {
      this.pause();
    } else {
      this.play();
    }
  }

  /** Shows the screen as it was `time` seconds in; resolves once it is drawn into the terminal's buffer. */
  seek(time: number): Promise<void> {
    const target = Math.min(Math.max(0, time), this.recording.duration);
    if (this.shown > stepsUntil(this.recording, target)) {
      this.terminal.reset();
      this.terminal.resize(this.recording.columns, this.recording.rows);
      this.shown = 0;
    }
    this.position = target;
    this.showUpTo(target);
    this.showPosition();
    return this.written;
  }

  dispose(): void {
    this.pause();
    this.disposables.dispose();
  }

  // Output steps between sizes go to the terminal in one write.
  private showUpTo(time: number): void {
    const until = stepsUntil(this.recording, time);
    let output = '';
    const flush = () => {
      if (output !== '') {
        const data = output;
        this.written = new Promise((resolve) => this.terminal.write(data, resolve));
        output = '';
      }
    };
    for (; this.shown < until; this.shown++) {
      const step = this.recording.steps[this.shown];
      if (step.kind === 'output') {
        output += step.data;
      } else {
        flush();
        this.terminal.resize(step.columns, step.rows);
      }
    }
    flush();
  }

  private onFrame(now: number): void {
    if (!this.playing) {
      return;
    }
    this.position = Math.min(this.recording.duration, this.position + ((now - this.lastFrame) / 1000) * this.speed);
    this.lastFrame = now;
    this.showUpTo(this.position);
    if (this.position >= this.recording.duration) {
      this.pause();
      return;
    }
    this.showPosition();
    this.frame = requestAnimationFrame((next) => this.onFrame(next));
  }

  private showPosition(): void {
    const play = part<HTMLButtonElement>(this.controls, '.play');
    play.textContent = this.playing ? '\u23f8' : '\u25b6';
    play.setAttribute('aria-label', this.playing ? 'Pause' : 'Play');
    part<HTMLInputElement>(this.controls, '.seek').value = String(this.position);
    part(this.controls, '.clock').textContent = `${clockText(this.position)} / ${clockText(this.recording.duration)}`;
  }

  private chapterList(list: HTMLElement, button: HTMLElement): void {
    const open = (shown: boolean) => {
      list.hidden = !shown;
      button.setAttribute('aria-expanded', String(shown));
    };
    button.hidden = this.recording.chapters.length === 0;
    for (const chapter of this.recording.chapters) {
      const item = document.createElement('li');
      const jump = Object.assign(document.createElement('button'), { type: 'button' });
      jump.append(Object.assign(document.createElement('span'), { className: 'at', textContent: clockText(chapter.time) }),
        chapter.label);
      this.disposables.add(listen(jump, 'click', () => {
        void this.seek(chapter.time);
        open(false);
      }));
      item.append(jump);
      list.append(item);
    }
    this.disposables.add(listen(button, 'click', () => open(list.hidden)));
  }

  private onKey(event: KeyboardEvent): void {
    if (event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement) {
      return;
    }
    if (event.key === ' ') {
      this.toggle();
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      void this.seek(this.position + (event.key === 'ArrowLeft' ? -ARROW_STEP_S : ARROW_STEP_S));
    } else {
      return;
    }
    event.preventDefault();
  }
}

function start(): Player | undefined {
  try {
    const player = new Player(parseRecording(embeddedRecording()), byId('terminal'), byId('player'), byId('chapters'));
    if (new URLSearchParams(location.search).get('paused') === null) {
      player.play();
    }
    return player;
  } catch (error) {
    new StatusOverlay(byId('status')).show(['This recording cannot be played:', (error as Error).message]);
    return undefined;
  }
}

const player = start();
// As the live page does, for the browser tests.
(window as unknown as { pelicorn: object }).pelicorn = { player, terminal: player?.terminal };

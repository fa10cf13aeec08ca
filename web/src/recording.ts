// A session's recording as the replay page reads it: an asciicast v2 (a JSON
// header line, then one [seconds, code, data] array per line), turned into a
// timeline of what the terminal is shown: the output, the sizes, and the
// markers, which are the chapters. Pure: no DOM, so the unit tests run it.

export interface Chapter {
  /** Seconds from the start. */
  time: number;
  label: string;
}

/** What the terminal does at one moment of the recording. */
export type Step =
  | { time: number; kind: 'output'; data: string }
  | { time: number; kind: 'size'; columns: number; rows: number };

export interface Recording {
  columns: number;
  rows: number;
  title: string;
  /** Ordered by time. */
  steps: Step[];
  chapters: Chapter[];
  /** Seconds from the start to the last event. */
  duration: number;
}

/** The most columns and rows a replay takes from a file (as the live page). */
const MOST_EXTENT = 1000;

function extent(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= MOST_EXTENT ? value : fallback;
}

/** "100x30" as an "r" event gives a size; undefined when it is not one. */
function parseSize(data: string): { columns: number; rows: number } | undefined {
  const match = /^(\d+)x(\d+)$/.exec(data);
  if (!match) {
    return undefined;
  }
  const columns = extent(Number(match[1]), 0);
  const rows = extent(Number(match[2]), 0);
  return columns && rows ? { columns, rows } : undefined;
}

/**
 * Reads the text of an asciicast v2 file. Throws an Error saying what is
 * wrong with a file that is not one; lines it cannot read after the header
 * (a file cut mid-line by a full disk) end the timeline there.
 */
export function parseRecording(text: string): Recording {
  const lines = text.split('\n');
  let header: Record<string, unknown>;
  try {
    header = JSON.parse(lines[0]) as Record<string, unknown>;
  } catch {
    throw new Error('the file does not start with an asciicast header');
  }
  if (header === null || typeof header !== 'object' || header.version !== 2) {
    throw new Error('the file is not an asciicast version 2 recording');
  }
  const recording: Recording = {
    columns: extent(header.width, 80),
    rows: extent(header.height, 24),
    title: typeof header.title === 'string' ? header.title : '',
    steps: [],
    chapters: [],
    duration: 0,
  };
  for (const line of lines.slice(1)) {
    if (line.trim() === '') {
      continue;
    }
    let event: unknown;
    try {
      event = JSON.parse(line);
    } catch {
      break;
    }
    if (!Array.isArray(event) || event.length < 3 || typeof event[0] !== 'number' || typeof event[2] !== 'string') {
      break;
    }
    // Times never go back, whatever the file says: the timeline stays ordered.
    const time = Math.max(recording.duration, event[0]);
    const [, code, data] = event as [number, string, string];
    recording.duration = time;
    if (code === 'o') {
      recording.steps.push({ time, kind: 'output', data });
    } else if (code === 'r') {
      const size = parseSize(data);
      if (size) {
        recording.steps.push({ time, kind: 'size', ...size });
      }
    } else if (code === 'm') {
      recording.chapters.push({ time, label: data });
    }
    // Input ("i") is not shown: its echo, where there was one, is in the output.
  }
  return recording;
}

/** The index of the first step after `time`: the steps before it are what the screen shows at `time`. */
export function stepsUntil(recording: Recording, time: number): number {
  let low = 0;
  let high = recording.steps.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (recording.steps[middle].time <= time) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

/** "1:05", "12:00:03": a time as the player shows it. */
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor(whole / 60) % 60;
  const secs = String(whole % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}` : `${minutes}:${secs}`;
}

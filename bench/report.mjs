// What the Chromium figures run by hand (reload, reconnect, join) share: the
// median, and their report printed as JSON and written to --json PATH.
import { writeFileSync } from 'node:fs';

export const quick = process.argv.includes('--quick');

export function median(samples) {
  const ordered = [...samples].sort((a, b) => a - b);
  return ordered[Math.floor((ordered.length - 1) / 2)];
}

export function printReport(report) {
  const text = JSON.stringify(report, null, 2);
  const jsonAt = process.argv.indexOf('--json');
  if (jsonAt > 0) {
    writeFileSync(process.argv[jsonAt + 1], `${text}\n`);
  }
  console.log(text);
}

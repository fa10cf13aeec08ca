// Measures, in Chromium, how soon the page is live again after an outage of
// its network: the page reaches the console through a relay that resets its
// connection and refuses new ones for 1 to 10 s, then lets them through; the
// figure is the time from that moment to the page's session live again.
//
//   PELICORN_PYTHON=.venv/bin/python node bench/reconnect.mjs [--quick] [--json PATH]
//
// Needs tests/browser's packages (npm ci --prefix tests/browser) and pelicorn
// installed in that Python. Prints one JSON object; writes it to PATH too.
import { openTerminal, startRelay, waitForState } from '../tests/browser/harness.mjs';
import { inChromium, median, printReport, quick } from './figures.mjs';

const OUTAGES_MS = quick ? [1000, 2000] : [1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10_000];
const ROUNDS_EACH = quick ? 1 : 2;
const GOAL_MS = 300;

const samples = [];
await inChromium({}, async ({ server, context }) => {
  const relay = await startRelay(server.url);
  try {
    const page = await openTerminal(context, relay.url);
    for (let round = 0; round < ROUNDS_EACH; round++) {
      for (const outage of OUTAGES_MS) {
        relay.cut();
        await waitForState(page, 'lost');
        await new Promise((resolve) => setTimeout(resolve, outage));
        relay.restore();
        const restored = performance.now();
        await page.waitForFunction(() => window.pelicorn.state === 'live', undefined, { polling: 'raf' });
        samples.push({ outage_ms: outage, live_after_ms: Math.round(performance.now() - restored) });
      }
    }
  } finally {
    await relay.close();
  }
});

const liveAfter = samples.map((sample) => sample.live_after_ms);
const report = {
  outages_ms: OUTAGES_MS,
  rounds_each: ROUNDS_EACH,
  samples,
  live_after_p50_ms: median(liveAfter),
  live_after_max_ms: Math.max(...liveAfter),
  goal_met: median(liveAfter) <= GOAL_MS,
};
printReport(report);

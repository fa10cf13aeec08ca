// Measures, in Chromium, how soon the page is live again after an outage of
// its network: the page reaches the console through a relay that resets its
// connection and refuses new ones for 1 to 10 s, then lets them through; the
// figure is the time from that moment to the page's session live again. Then
// outages of 30, 50 and 58 s, late in the console's 60 s grace: the page must
// find its session still held (the same shell) soon after the network's return.
//
//   PELICORN_PYTHON=.venv/bin/python node bench/reconnect.mjs [--quick] [--json PATH]
//
// Needs tests/browser's packages (npm ci --prefix tests/browser) and pelicorn
// installed in that Python. Prints one JSON object; writes it to PATH too.
import { openTerminal, shellPid, startRelay, waitForState } from '../tests/browser/harness.mjs';
import { inChromium, median, printReport, quick } from './figures.mjs';

const OUTAGES_MS = quick ? [1000, 2000] : [1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10_000];
const ROUNDS_EACH = quick ? 1 : 2;
const GOAL_MS = 300;
const LONG_OUTAGES_MS = quick ? [3000] : [30_000, 50_000, 58_000];
const GRACE_SECONDS = 60;
/** Late in the grace the page tries every 2 s at most: live again within that, and a little more. */
const LONG_GOAL_MS = 2200;

/** Cuts the relay, waits `outage` ms, restores it; the time from then to the page's session live. */
async function outageThenLive(page, relay, outage) {
  relay.cut();
  await waitForState(page, 'lost');
  await new Promise((resolve) => setTimeout(resolve, outage));
  relay.restore();
  const restored = performance.now();
  await page.waitForFunction(() => window.pelicorn.state === 'live', undefined, { polling: 'raf', timeout: 120_000 });
  return Math.round(performance.now() - restored);
}

const samples = [];
await inChromium({}, async ({ server, context }) => {
  const relay = await startRelay(server.url);
  try {
    const page = await openTerminal(context, relay.url);
    for (let round = 0; round < ROUNDS_EACH; round++) {
      for (const outage of OUTAGES_MS) {
        samples.push({ outage_ms: outage, live_after_ms: await outageThenLive(page, relay, outage) });
      }
    }
  } finally {
    await relay.close();
  }
});

const longSamples = [];
await inChromium({ call: 'serve', grace: GRACE_SECONDS }, async ({ server, context }) => {
  const relay = await startRelay(server.url);
  try {
    const page = await openTerminal(context, relay.url);
    for (const outage of LONG_OUTAGES_MS) {
      const before = await shellPid(page);
      const liveAfter = await outageThenLive(page, relay, outage);
      longSamples.push({ outage_ms: outage, live_after_ms: liveAfter, resumed: (await shellPid(page)) === before });
    }
  } finally {
    await relay.close();
  }
});

const liveAfter = samples.map((sample) => sample.live_after_ms);
const longLiveAfter = longSamples.map((sample) => sample.live_after_ms);
const report = {
  outages_ms: OUTAGES_MS,
  rounds_each: ROUNDS_EACH,
  samples,
  live_after_p50_ms: median(liveAfter),
  live_after_max_ms: Math.max(...liveAfter),
  long_outages: {
    grace_seconds: GRACE_SECONDS,
    samples: longSamples,
    live_after_p50_ms: median(longLiveAfter),
    all_resumed: longSamples.every((sample) => sample.resumed),
    goal_met: longSamples.every((sample) => sample.resumed) && median(longLiveAfter) <= LONG_GOAL_MS,
  },
  goal_met: median(liveAfter) <= GOAL_MS && longSamples.every((sample) => sample.resumed) && median(longLiveAfter) <= LONG_GOAL_MS,
};
printReport(report);

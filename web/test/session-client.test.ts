// The session client: what it sends, when it reconnects, and what it tells
// the user, driven through a connection of the test's own.
import assert from 'node:assert/strict';
import { beforeEach, afterEach, describe, mock, test } from 'node:test';
import type { ConnectionHandlers } from '../src/connection';
import type { HelloEvent, PresentPage, TransferStart } from '../src/protocol';
import { NEW_SESSION_NOTICE, SessionClient, type Predecessor, type SessionConnection } from '../src/session-client';
import type { SavedSession } from '../src/session-store';

/** A connection that records what the client sends and lets the test answer. */
class TestConnection implements SessionConnection {
  readonly sent: unknown[][] = [];
  disposed = false;
  constructor(readonly handlers: ConnectionHandlers) {}
  sendAttach(resume?: { token: Uint8Array; offset: number }) { this.sent.push(['attach', resume && { token: [...resume.token], offset: resume.offset }]); }
  sendResize(columns: number, rows: number) { this.sent.push(['resize', columns, rows]); }
  sendAck(byteCount: number) { this.sent.push(['ack', byteCount]); }
  sendInput(data: Uint8Array) { this.sent.push(['input', Buffer.from(data).toString()]); }
  sendTransfer(start: TransferStart | undefined) { this.sent.push(['transfer', start?.names]); }
  unsentBytes = 0;
  dispose() { this.disposed = true; }
}

const TOKEN = new Uint8Array(16).fill(7);

function hello(overrides: Partial<HelloEvent> = {}): HelloEvent {
  return {
    kind: 'hello', writable: true, resumed: false, gap: false, shared: false, token: TOKEN, offset: 0, graceMs: 60_000,
    columns: 80, rows: 24, title: 'sh on host', ...overrides,
  };
}

/** A client with a test clock, its connections, and what it told the page. */
function harness() {
  let clock = 1_000_000;
  const connections: TestConnection[] = [];
  const started: { hello: HelloEvent; predecessor: Predecessor }[] = [];
  const notices: string[][] = [];
  const saved: (SavedSession | undefined)[] = [];
  const written: { data: string; processed: () => void }[] = [];
  const transferred: { data: string; consumed: () => void }[] = [];
  /** Size and presence messages handed to the page, in order. */
  const shown: unknown[][] = [];
  const client = new SessionClient(
    (handlers) => {
      const connection = new TestConnection(handlers);
      connections.push(connection);
      return connection;
    },
    {
      write: (data, processed) => written.push({ data: Buffer.from(data).toString(), processed }),
      size: () => ({ columns: 80, rows: 24 }),
      sessionStarted: (event, predecessor) => started.push({ hello: event, predecessor }),
      sizeChanged: (columns, rows) => shown.push(['size', columns, rows]),
      presence: (pages: PresentPage[]) => shown.push(['presence', pages]),
      changed: () => {},
      notice: (lines) => notices.push(lines),
      transferData: (data, consumed) => transferred.push({ data: Buffer.from(data).toString(), consumed }),
      transferState: (state) => shown.push(['transfer', state]),
    },
    { save: (session) => saved.push(session), forget: () => saved.push(undefined) },
    () => clock,
    () => 0.5,
  );
  const last = () => connections[connections.length - 1];
  return {
    client, connections, started, notices, saved, written, transferred, shown, last,
    /** Moves the clock and the timers on by `ms`. */
    advance(ms: number) {
      clock += ms;
      mock.timers.tick(ms);
    },
    /** Opens the latest connection and says hello. */
    live(event: Partial<HelloEvent> = {}) {
      last().handlers.onOpen();
      last().handlers.onEvent(hello(event));
    },
    card: () => client.statusCard()?.lines.join(' ') ?? '',
  };
}

describe('the session client', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval'] }));
  afterEach(() => mock.timers.reset());

  test('attaches with the size, resumes from the output received, and saves what the screen shows', async () => {
    const h = harness();
    h.client.restore({ token: TOKEN, offset: 40, graceMs: 5000 });
    h.client.connect();
    h.last().handlers.onOpen();
    assert.deepEqual(h.last().sent, [['attach', { token: [...TOKEN], offset: 40 }], ['resize', 80, 24]]);
    h.last().handlers.onEvent(hello({ resumed: true, offset: 40 }));
    h.last().handlers.onEvent({ kind: 'output', data: Buffer.from('abc') });
    h.last().handlers.onEvent({ kind: 'output', data: Buffer.from('de') });
    assert.equal(h.client.savePoint()?.offset, 40, 'nothing processed yet');
    h.written[0].processed();
    await Promise.resolve(); // acknowledgements go out once the terminal's slice ends
    assert.equal(h.client.savePoint()?.offset, 43);
    assert.deepEqual(h.last().sent.slice(2), [['ack', 3]]);

    h.last().handlers.onClose(1006, '');
    h.advance(1000);
    h.last().handlers.onOpen();
    assert.deepEqual(h.last().sent[0], ['attach', { token: [...TOKEN], offset: 45 }], 'resumes after all it received');
  });

  test('hands transfer data to the transfer, acknowledges it once taken in, and keeps it out of the offsets', async () => {
    const h = harness();
    h.client.connect();
    h.live({ offset: 10 });
    h.client.sendTransfer({ protocol: 'zmodem', direction: 'download', total: 0, names: 'files' });
    h.last().handlers.onEvent({ kind: 'transfer-state', state: 'owned' });
    h.last().handlers.onEvent({ kind: 'transfer-data', data: Buffer.from('**\x18B0') });
    h.last().handlers.onEvent({ kind: 'output', data: Buffer.from('note') });
    assert.deepEqual(h.transferred.map(({ data }) => data), ['**\x18B0']);
    assert.deepEqual(h.written.map(({ data }) => data), ['note']);
    assert.deepEqual(h.shown, [['transfer', 'owned']]);
    h.written[0].processed();
    await Promise.resolve();
    assert.deepEqual(h.last().sent.slice(2), [['transfer', 'files'], ['ack', 4]], 'only the output is acknowledged so far');
    h.transferred[0].consumed();
    await Promise.resolve();
    assert.deepEqual(h.last().sent.slice(4), [['ack', 5]]);
    assert.equal(h.client.savePoint()?.offset, 14, 'the offset counts the output alone');

    const sentBefore = h.last().sent.length;
    h.last().handlers.onClose(1006, '');
    h.client.sendTransfer(undefined);
    assert.equal(h.last().sent.length, sentBefore, 'nothing about a transfer goes out while disconnected');
  });

  test('counts down the grace period the console said, not a guess', () => {
    const h = harness();
    h.client.connect();
    h.live({ graceMs: 5000 });
    h.last().handlers.onClose(1006, '');
    assert.match(h.card(), /holds the session for 5 s more/);
    h.advance(3000);
    assert.match(h.card(), /holds the session for 2 s more/);
    h.connections.slice(1).forEach((connection) => connection.handlers.onClose(1006, ''));
    h.advance(3000);
    assert.doesNotMatch(h.card(), /holds the session for \d+ s more/);
    assert.match(h.card(), /holds a session for 5 s without a page/);
  });

  test('says the session ended when the console stops, keeps no typing for it, and marks the new one', () => {
    const h = harness();
    h.client.connect();
    h.live();
    h.last().handlers.onClose(1000, 'the server is stopping');
    assert.match(h.card(), /The console stopped, and ended this session with it/);
    assert.doesNotMatch(h.card(), /holds the session/);
    h.client.sendInput(Buffer.from('ls\r'));
    assert.doesNotMatch(h.card(), /bytes typed/);
    // The console comes back: the token names nothing, so a new session starts.
    h.advance(250);
    h.live({ resumed: false, token: new Uint8Array(16).fill(9) });
    assert.deepEqual(h.started.map((start) => start.predecessor), ['none', 'lost']);
    assert.deepEqual(h.notices, [[NEW_SESSION_NOTICE]]);
    assert.equal(h.client.statusCard(), undefined);
  });

  test('retries within a fifth of a second, and at once when told the network may be back', () => {
    const h = harness();
    h.client.connect();
    h.live();
    h.last().handlers.onClose(1006, '');
    assert.equal(h.client.reconnecting, true, 'the title shows the marker');
    const before = h.connections.length;
    h.advance(199);
    assert.equal(h.connections.length, before, 'not before the first delay');
    h.advance(41);
    assert.equal(h.connections.length, before + 1, 'the first retry comes within 240 ms');

    // Ten seconds into the outage retries are still short.
    for (let elapsed = 0; elapsed < 10_000; elapsed += 250) {
      h.last().handlers.onClose(1006, '');
      h.advance(250);
    }
    h.last().handlers.onClose(1006, '');
    const count = h.connections.length;
    h.client.reconnectNow();
    assert.equal(h.connections.length, count + 1, 'the online event or a key starts an attempt now');
    h.client.reconnectNow();
    assert.equal(h.connections.length, count + 1, 'but not a second one over a fresh attempt');
    h.live({ resumed: true });
    assert.equal(h.client.reconnecting, false);
    h.client.reconnectNow();
    assert.equal(h.connections.length, count + 1, 'a live session stays as it is');
  });

  test('tries every 2 s at most while the console holds the session, once in its last second, then backs off', () => {
    const h = harness();
    h.client.connect();
    h.live({ graceMs: 60_000 });
    h.last().handlers.onClose(1006, '');
    // Every attempt fails 700 ms after it starts (a refused connection, then
    // the page's check of the console's protocol); note when each starts.
    const attempts: number[] = [];
    let count = h.connections.length;
    for (let elapsed = 0; elapsed < 200_000; elapsed += 50) {
      h.advance(50);
      if (h.connections.length > count) {
        count = h.connections.length;
        attempts.push(elapsed + 50);
      }
      if (attempts.length > 0 && elapsed + 50 === attempts[attempts.length - 1] + 700) {
        h.last().handlers.onClose(1006, '');
      }
    }
    const gaps = (from: number, to: number) => attempts.slice(1)
      .map((at, index) => [attempts[index], at - attempts[index]])
      .filter(([at]) => at >= from && at < to).map(([, gap]) => gap);
    assert.ok(gaps(15_000, 59_000).every((gap) => gap <= 2000), `within the grace: ${gaps(15_000, 59_000)}`);
    assert.equal(attempts.filter((at) => at >= 59_000 && at < 60_000).length, 1, `one try in the grace's last second: ${attempts.filter((at) => at > 55_000 && at < 65_000)}`);
    const after = gaps(60_000, Infinity);
    assert.ok(after[0] >= 1000 && after[3] >= 8000, `delays grow after the grace: ${after}`);
    assert.ok(after.every((gap) => gap <= 30_000), `and stay within 30 s: ${after}`);
  });

  test('after an exit, Enter starts the command again unless the console has stopped or serves one session', () => {
    const exitCard = (setUp: (h: ReturnType<typeof harness>) => void) => {
      const h = harness();
      setUp(h);
      h.client.connect();
      h.live();
      h.last().handlers.onEvent({ kind: 'exit', status: 3 });
      h.last().handlers.onClose(1000, 'the command exited');
      return h;
    };
    const again = exitCard(() => {});
    assert.deepEqual([again.client.canStartAgain, again.client.statusCard()?.action], [true, 'new-session']);
    assert.match(again.card(), /status 3\. Press Enter to start it again\./);

    const once = exitCard((h) => { h.client.oneSession = true; });
    assert.deepEqual([once.client.canStartAgain, once.client.statusCard()?.action], [false, 'reload']);
    assert.match(once.card(), /This console served its one session, and has stopped/);

    const stopped = exitCard(() => {});
    stopped.last().handlers.onClose(1000, 'the server is stopping');
    assert.deepEqual([stopped.client.canStartAgain, stopped.client.statusCard()?.action], [false, 'reload']);
    for (const h of [again, once, stopped]) {
      h.advance(60_000);
      assert.equal(h.connections.length, 1, 'no retries after an exit');
    }
  });

  test('sends typing held while reconnecting to the resumed session only', () => {
    const h = harness();
    h.client.connect();
    h.live();
    h.last().handlers.onClose(1006, '');
    h.client.sendInput(Buffer.from('echo hi\r'));
    assert.match(h.card(), /8 bytes typed will be sent/);
    h.advance(250);
    h.live({ resumed: true });
    assert.deepEqual(h.last().sent.slice(2), [['input', 'echo hi\r']]);

    h.last().handlers.onClose(1006, '');
    h.client.sendInput(Buffer.from('rm x\r'));
    h.advance(250);
    h.live({ resumed: false });
    assert.deepEqual(h.last().sent.slice(2), [], 'a new session does not get it');
    assert.deepEqual(h.notices, [[NEW_SESSION_NOTICE, 'What was typed while reconnecting was not sent to it.']]);
  });

  test('knows a running job only while live, and says a takeover with a capital', () => {
    const h = harness();
    h.client.connect();
    h.live();
    assert.equal(h.client.jobRunning, false);
    h.last().handlers.onEvent({ kind: 'job', running: true });
    assert.equal(h.client.jobRunning, true);
    h.last().handlers.onEvent({ kind: 'job', running: false });
    assert.equal(h.client.jobRunning, false);
    h.last().handlers.onEvent({ kind: 'job', running: true });
    h.last().handlers.onClose(4001, 'this session was taken over by another page');
    assert.equal(h.client.jobRunning, false);
    assert.equal(h.client.state, 'taken-over');
    assert.equal(h.card(), 'This session was taken over by another page.');
    h.advance(60_000);
    assert.equal(h.connections.length, 1, 'a page taken over does not reconnect by itself');
  });

  test('an exited command is not resumed: a new session starts afresh', () => {
    const h = harness();
    h.client.connect();
    h.live();
    h.last().handlers.onEvent({ kind: 'exit', status: 3 });
    assert.equal(h.client.savePoint(), undefined);
    assert.equal(h.saved[h.saved.length - 1], undefined, 'the saved session is forgotten');
    assert.match(h.card(), /exited with status 3/);
    h.last().handlers.onClose(1000, 'the command exited');
    assert.equal(h.client.state, 'exited');
    h.client.startNewSession();
    h.last().handlers.onOpen();
    assert.deepEqual(h.last().sent[0], ['attach', undefined], 'a new session is asked for');
    h.last().handlers.onEvent(hello());
    assert.deepEqual(h.started.map((start) => start.predecessor), ['none', 'ended']);
  });

  test('a session a limit of the console hung up says why and is not resumed', () => {
    const h = harness();
    h.client.connect();
    h.live();
    h.last().handlers.onClose(4002, 'the session was idle for 2 s: the console hung it up');
    assert.equal(h.client.state, 'hung-up');
    assert.equal(h.card(), 'The session was idle for 2 s: the console hung it up.');
    assert.equal(h.saved[h.saved.length - 1], undefined, 'the saved session is forgotten');
    h.advance(60_000);
    assert.equal(h.connections.length, 1, 'no reconnecting to a session that is gone');
    h.client.startNewSession();
    h.live();
    assert.deepEqual(h.started.map((start) => start.predecessor), ['none', 'ended']);
  });

  test('to get a lost session back, it asks whether the console answers before it opens a WebSocket', async () => {
    const h = harness();
    let reachable = false;
    let probes = 0;
    h.client.consoleReachable = async () => {
      probes++;
      return reachable;
    };
    h.client.connect();
    h.live();
    h.last().handlers.onClose(1006, '');
    for (let step = 0; step < 10; step++) {
      h.advance(250);
      await Promise.resolve();
    }
    assert.ok(probes >= 5, `asked ${probes} times`);
    assert.equal(h.connections.length, 1, 'no WebSocket while the console does not answer');
    reachable = true;
    h.advance(250);
    await Promise.resolve();
    assert.equal(h.connections.length, 2, 'one as soon as it does');
    h.live({ resumed: true });
    assert.equal(h.client.state, 'live');
  });

  test('an attempt that never opens is given up and retried', () => {
    const h = harness();
    h.client.connect();
    h.advance(5000);
    assert.equal(h.client.state, 'lost');
    assert.match(h.card(), /Cannot reach the console/);
    h.advance(250);
    assert.equal(h.connections.length, 2);
  });

  test('says so whenever its resume got a new session, and only then', () => {
    const cases: { name: string; saved: boolean; resumed: boolean; notice: boolean }[] = [
      { name: 'a reload whose session is gone (another console, or this one restarted)', saved: true, resumed: false, notice: true },
      { name: 'a reload that resumes', saved: true, resumed: true, notice: false },
      { name: 'a first visit', saved: false, resumed: false, notice: false },
    ];
    for (const { name, saved, resumed, notice } of cases) {
      const h = harness();
      if (saved) {
        h.client.restore({ token: TOKEN, offset: 9, graceMs: 5000 });
      }
      h.client.connect();
      h.live({ resumed, token: resumed ? TOKEN : new Uint8Array(16).fill(3) });
      assert.deepEqual(h.notices, notice ? [[NEW_SESSION_NOTICE]] : [], name);
    }
  });

  test('in a shared session, hands on sizes and presence, and skips ahead to a screen', async () => {
    const h = harness();
    h.client.connect();
    h.live({ shared: true, offset: 100, columns: 132, rows: 43 });
    assert.equal(h.client.shared, true);
    const pages: PresentPage[] = [{ name: 'ada', writer: true, you: false }, { name: '', writer: false, you: true }];
    h.last().handlers.onEvent({ kind: 'presence', pages });
    h.last().handlers.onEvent({ kind: 'output', data: Buffer.from('abc') });
    h.last().handlers.onEvent({ kind: 'size', columns: 100, rows: 30 });
    assert.deepEqual(h.shown, [['presence', pages], ['size', 100, 30]]);

    // Fallen behind: the screen stands for all the output up to its offset, and is acknowledged like output.
    h.last().handlers.onEvent({ kind: 'screen', offset: 5000, data: Buffer.from('\x1bcSCREEN') });
    h.last().handlers.onEvent({ kind: 'output', data: Buffer.from('xy') });
    assert.deepEqual(h.written.map((write) => write.data), ['abc', '\x1bcSCREEN', 'xy']);
    h.written.forEach((write) => write.processed());
    await Promise.resolve();
    assert.deepEqual(h.last().sent.filter((message) => message[0] === 'ack'), [['ack', 3 + 8 + 2]]);
    assert.equal(h.client.savePoint()?.offset, 5002, 'a reload resumes after the screen and what followed');
    h.last().handlers.onClose(1006, '');
    h.advance(250);
    h.last().handlers.onOpen();
    assert.deepEqual(h.last().sent[0], ['attach', { token: [...TOKEN], offset: 5002 }]);
  });
});

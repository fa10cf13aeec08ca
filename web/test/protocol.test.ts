// The page's codec against the vectors the server's unit tests check too.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import vectors from '../../tests/protocol/vectors.json';
import {
  CLOSE_HUNG_UP, CLOSE_NORMAL, CLOSE_OUTDATED_PAGE, CLOSE_TAKEN_OVER, HELLO_TITLE_AT, MAX_INPUT_PAYLOAD_BYTES, MAX_TERMINAL_EXTENT,
  MAX_TRANSFER_NAMES_BYTES, MIN_TERMINAL_EXTENT, REASON_STOPPING, SUBPROTOCOL, TOKEN_BYTES,
  decodeServerMessage, encodeAck, encodeAttach, encodeInput, encodeResize, encodeTransferEnd, encodeTransferStart,
} from '../src/protocol';

const hex = (bytes: Uint8Array): string => Buffer.from(bytes).toString('hex');
const unhex = (text: string): Uint8Array => new Uint8Array(Buffer.from(text, 'hex'));
const frame = (text: string): ArrayBuffer => unhex(text).slice().buffer;

test('the constants are the server’s', () => {
  assert.equal(SUBPROTOCOL, vectors.subprotocol);
  assert.equal(TOKEN_BYTES, vectors.token_bytes);
  assert.equal(MAX_INPUT_PAYLOAD_BYTES, vectors.max_input_payload);
  assert.equal(HELLO_TITLE_AT, vectors.hello_title_at);
  assert.equal(MIN_TERMINAL_EXTENT, vectors.min_dimension);
  assert.equal(MAX_TERMINAL_EXTENT, vectors.max_dimension);
  assert.equal(CLOSE_NORMAL, vectors.close_codes.normal);
  assert.equal(CLOSE_OUTDATED_PAGE, vectors.close_codes.outdated_page);
  assert.equal(CLOSE_TAKEN_OVER, vectors.close_codes.taken_over);
  assert.equal(CLOSE_HUNG_UP, vectors.close_codes.hung_up);
  assert.equal(REASON_STOPPING, vectors.close_reasons.stopping);
});

test('client messages encode to the bytes the server decodes', () => {
  for (const vector of vectors.client_messages) {
    let encoded: Uint8Array[];
    switch (vector.kind) {
      case 'input':
        encoded = encodeInput(unhex(vector.data!));
        // An empty input is no message at all: nothing to send.
        if (vector.data === '') {
          assert.deepEqual(encoded, [], 'empty input');
          continue;
        }
        break;
      case 'resize':
        encoded = [encodeResize(vector.columns!, vector.rows!)];
        break;
      case 'ack':
        encoded = [encodeAck(vector.bytes!)];
        break;
      case 'attach':
        encoded = [encodeAttach(vector.token ? { token: unhex(vector.token), offset: vector.offset! } : undefined)];
        break;
      default:
        assert.fail(`no such client message: ${vector.kind}`);
    }
    assert.deepEqual(encoded.map(hex), [vector.hex], `${vector.kind} ${vector.hex}`);
  }
});

test('long input goes out in messages the server accepts, and no byte is lost', () => {
  const data = new Uint8Array(2 * vectors.max_input_payload + 1).map((_, index) => index % 251);
  const messages = encodeInput(data);
  assert.deepEqual(messages.map((message) => message.length),
    [vectors.max_client_message, vectors.max_client_message, 2]);
  assert.deepEqual(Buffer.concat(messages.map((message) => message.subarray(1))), Buffer.from(data));
});

test('sizes beyond the server’s range are clamped into it', () => {
  assert.equal(hex(encodeResize(0, 5000)), hex(encodeResize(vectors.min_dimension, vectors.max_dimension)));
});

test('server messages decode to what the server encoded', () => {
  const flags = vectors.hello_flags;
  for (const vector of vectors.server_messages) {
    const decoded = decodeServerMessage(frame(vector.hex));
    assert.ok(!(decoded instanceof Error), `${vector.kind} ${vector.hex}: ${decoded}`);
    switch (decoded.kind) {
      case 'output':
        assert.equal(hex(decoded.data), vector.data);
        break;
      case 'hello':
        assert.deepEqual(
          {
            flags: (decoded.writable ? flags.writable : 0) | (decoded.resumed ? flags.resumed : 0) | (decoded.gap ? flags.gap : 0)
              | (decoded.shared ? flags.shared : 0),
            token: hex(decoded.token), offset: decoded.offset, graceMs: decoded.graceMs,
            columns: decoded.columns, rows: decoded.rows, title: decoded.title,
          },
          {
            flags: vector.flags, token: vector.token, offset: vector.offset, graceMs: vector.grace_ms,
            columns: vector.columns, rows: vector.rows, title: vector.title,
          },
        );
        break;
      case 'size':
        assert.deepEqual([decoded.columns, decoded.rows], [vector.columns, vector.rows]);
        break;
      case 'presence':
        assert.deepEqual(decoded.pages, vector.pages);
        break;
      case 'screen':
        assert.deepEqual([decoded.offset, hex(decoded.data)], [vector.offset, vector.data]);
        break;
      case 'exit':
        assert.equal(decoded.status, vector.status);
        break;
      case 'job':
        assert.equal(decoded.running, vector.running);
        break;
    }
    assert.equal(decoded.kind, vector.kind);
  }
});

test('malformed server messages are errors, not events', () => {
  const malformed = [
    '', '01', '0100', '0200', '020000000000', '03', '030100', '7f',
    // A hello without its size, a size of the wrong length.
    '0101a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000000000000000000138800',
    '040050', '040050001800',
    // Presence: no count, fewer pages than counted, a name running past the end, bytes after the last page.
    '05', '0500', '050001', '0500020100', '050001010561', '050001010000',
    // A screen without its whole offset.
    '0600000000000000',
  ];
  for (const bad of malformed) {
    assert.ok(decodeServerMessage(frame(bad)) instanceof Error, bad);
  }
});

test('a transfer\'s messages are the server\'s, and its names are cut on a character\'s edge', () => {
  const protocols = ['trzsz', 'zmodem'] as const;
  const directions = ['upload', 'download'] as const;
  const states = Object.fromEntries(Object.entries(vectors.transfer_states).map(([name, value]) => [value, name]));
  for (const vector of vectors.transfer_messages.client_messages) {
    const encoded = vector.start
      ? encodeTransferStart({
        protocol: protocols[vector.protocol!], direction: directions[vector.direction!], total: vector.total!,
        names: Buffer.from(vector.names!, 'hex').toString(),
      })
      : encodeTransferEnd();
    assert.equal(hex(encoded), vector.hex);
  }
  for (const vector of vectors.transfer_messages.server_messages) {
    const decoded = decodeServerMessage(frame(vector.hex));
    assert.deepEqual(decoded, vector.kind === 'transfer_data'
      ? { kind: 'transfer-data', data: unhex(vector.data!) }
      : { kind: 'transfer-state', state: states[vector.state!] });
  }
  assert.ok(decodeServerMessage(frame('0803')) instanceof Error, 'an unknown state');
  assert.ok(decodeServerMessage(frame('080100')) instanceof Error, 'a state with bytes after it');

  // 'é' is two bytes: 254 bytes of 'a' and an 'é' would be 256, so the 'é' goes whole.
  const names = `${'a'.repeat(MAX_TRANSFER_NAMES_BYTES - 1)}é`;
  const start = encodeTransferStart({ protocol: 'trzsz', direction: 'upload', total: 0, names });
  assert.equal(start.length, 12 + MAX_TRANSFER_NAMES_BYTES - 1);
  assert.equal(Buffer.from(start.subarray(12)).toString(), 'a'.repeat(MAX_TRANSFER_NAMES_BYTES - 1));
});

// Binary strings: one character a byte, as xterm.js reports some mouse
// events and trzsz.js gives some of its answers.

/** A binary string's bytes, byte by byte into one array (Uint8Array.from would first gather the characters in a list, megabytes of them for a trzsz piece). */
export function binaryStringBytes(data: string): Uint8Array {
  const bytes = new Uint8Array(data.length);
  for (let at = 0; at < data.length; at++) {
    bytes[at] = data.charCodeAt(at);
  }
  return bytes;
}

// The first thing the page runs, from the document's head: it opens the
// WebSocket to the console while the browser still reads and compiles the
// rest of the page, which the connection then takes over (connection.ts).
import { openSocket } from './connection';

declare global {
  interface Window {
    /** The socket opened as the page started, until the page's connection takes it. */
    pelicornEarlySocket?: WebSocket;
  }
}

window.pelicornEarlySocket = openSocket(location.href);

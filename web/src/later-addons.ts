// The second script of the page: the addons it needs only once its first
// output is on screen (WebGL, pictures, saving the screen, finding text).
// The browser parses this script's text when later.ts asks for it, not
// while the page opens.
import { ImageAddon } from '@xterm/addon-image';
import { SearchAddon } from '@xterm/addon-search';
import { SerializeAddon } from '@xterm/addon-serialize';
import { WebglAddon } from '@xterm/addon-webgl';

const addons = { ImageAddon, SearchAddon, SerializeAddon, WebglAddon };
export type LaterAddons = typeof addons;

declare global {
  interface Window {
    /** Set by the later script when it runs. */
    pelicornLaterAddons?: LaterAddons;
  }
}

window.pelicornLaterAddons = addons;

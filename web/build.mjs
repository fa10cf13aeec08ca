// Bundles the terminal page into one self-contained HTML document, compresses
// it, and writes the C++ data that the console library embeds.
//
//   node build.mjs OUT_DIR
//
// writes OUT_DIR/index.html, OUT_DIR/index.html.gz and OUT_DIR/index_html_data.inc,
// and OUT_DIR/replay.html, the replay page that `pelicorn play` fills in.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, constants as zlib } from 'node:zlib';
import * as esbuild from 'esbuild';

const webDir = dirname(fileURLToPath(import.meta.url));
const BROWSER_TARGETS = ['chrome100', 'firefox100', 'safari15', 'edge100'];
const STYLES_PLACEHOLDER = '<!-- styles -->';
const SCRIPT_PLACEHOLDER = '<!-- script -->';
/** Where the terminal page's head takes the script that opens its WebSocket before the rest is read. */
const EARLY_SCRIPT_PLACEHOLDER = '<!-- early script -->';
/** Where the terminal page holds, as text, the script of what it needs only once its first output is drawn (src/later.ts). */
const LATER_SCRIPT_PLACEHOLDER = '<!-- later script -->';
// Long lines keep the generated source small and quick to compile.
const CXX_LITERAL_LINE_BYTES = 16 * 1024;

async function bundle(entryPoint) {
  const result = await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: [entryPoint],
    bundle: true,
    minify: true,
    format: 'iife',
    target: BROWSER_TARGETS,
    outdir: 'bundle',
    // trzsz.js reaches for Node's modules only where it runs in Node (a tmux
    // refresh); in the page that path never runs.
    external: ['util', 'child_process'],
    write: false,
    logLevel: 'warning',
  });
  const output = (extension) => result.outputFiles.find((candidate) => candidate.path.endsWith(extension))?.text;
  const script = output('.js');
  if (script === undefined) {
    throw new Error(`esbuild produced no script for ${entryPoint}`);
  }
  return { script, styles: output('.css') ?? '' };
}

/** Inline text must not end its element early: `</script` or `</style` would. */
function escapeClosingTag(text, tag) {
  return text.replace(new RegExp(`</(${tag})`, 'gi'), '<\\/$1');
}

/**
 * Nor may `<!--` appear in a script: it would change how the HTML parser reads
 * the rest. The bundle has it only inside string and regular-expression
 * literals (the serialize addon's HTML export), where `\x3C` means `<`.
 */
function escapeCommentOpener(script) {
  return script.replaceAll('<!--', '\\x3C!--');
}

/**
 * The document of `templatePath` with its styles and script inline, and if
 * given `earlyScript` in its head and `laterScript` as text (run by the page
 * when it asks for it).
 */
function htmlDocument(templatePath, { script, styles }, { earlyScript, laterScript } = {}) {
  const template = readFileSync(join(webDir, templatePath), 'utf8');
  const inlineCode = (code) => escapeClosingTag(escapeCommentOpener(code), 'script');
  // Replacer functions: a replacement string would expand "$&" and the like in the bundle.
  const parts = [
    [STYLES_PLACEHOLDER, () => `<style>${escapeClosingTag(styles, 'style')}</style>`],
    [SCRIPT_PLACEHOLDER, () => `<script>${inlineCode(script)}</script>`],
    ...(earlyScript === undefined ? [] : [[EARLY_SCRIPT_PLACEHOLDER, () => `<script>${inlineCode(earlyScript)}</script>`]]),
    ...(laterScript === undefined ? [] : [[LATER_SCRIPT_PLACEHOLDER,
      () => `<script type="text/plain" id="pelicorn-later">${inlineCode(laterScript)}</script>`]]),
  ];
  let document = template;
  for (const [placeholder, replacement] of parts) {
    if (template.split(placeholder).length !== 2) {
      throw new Error(`${templatePath} must contain ${placeholder} exactly once`);
    }
    document = document.replace(placeholder, replacement);
  }
  return document;
}

/** A C++ narrow string literal holding `bytes`: printable ASCII as is, every other byte as a three-digit octal escape. */
function cxxStringLiteral(bytes) {
  const lines = [];
  for (let start = 0; start < bytes.length; start += CXX_LITERAL_LINE_BYTES) {
    let line = '"';
    for (const byte of bytes.subarray(start, start + CXX_LITERAL_LINE_BYTES)) {
      const printable = byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f;
      line += printable ? String.fromCharCode(byte) : `\\${byte.toString(8).padStart(3, '0')}`;
    }
    lines.push(`${line}"`);
  }
  return lines.length ? lines.join('\n') : '""';
}

function cxxData({ identity, gzip, etag }) {
  const constant = (name, bytes) =>
    `inline constexpr std::string_view ${name}{\n${cxxStringLiteral(bytes)},\n${bytes.length}};\n`;
  return [
    '// Generated from web/src by web/build.mjs; do not edit.',
    '#include <string_view>',
    'namespace pelicorn::page::index_html_data {',
    constant('identity', identity),
    constant('gzip', gzip),
    constant('etag', Buffer.from(etag)),
    '} // namespace pelicorn::page::index_html_data',
    '',
  ].join('\n');
}

async function main() {
  const [outArgument] = process.argv.slice(2);
  if (!outArgument) {
    throw new Error('usage: node build.mjs OUT_DIR');
  }
  const outDir = resolve(outArgument);
  const earlyScript = (await bundle('src/early-socket.ts')).script;
  const laterScript = (await bundle('src/later-addons.ts')).script;
  const identity = Buffer.from(htmlDocument('src/index.html', await bundle('src/main.ts'), { earlyScript, laterScript }));
  const replay = Buffer.from(htmlDocument('src/replay.html', await bundle('src/replay.ts')));
  // Node writes a zero modification time in the gzip header: same input, same bytes.
  const gzip = gzipSync(identity, { level: zlib.Z_BEST_COMPRESSION });
  const etag = `"${createHash('sha256').update(identity).digest('base64url').slice(0, 27)}"`;
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'index.html'), identity);
  writeFileSync(join(outDir, 'index.html.gz'), gzip);
  writeFileSync(join(outDir, 'index_html_data.inc'), cxxData({ identity, gzip, etag }));
  writeFileSync(join(outDir, 'replay.html'), replay);
  console.log(`pelicorn page: ${identity.length} bytes, ${gzip.length} gzipped, ETag ${etag}`);
}

main().catch((error) => {
  console.error(`pelicorn page build failed: ${error.message}`);
  process.exit(1);
});

// Runs the page's unit tests (test/*.test.ts) in Node's own test runner:
// esbuild bundles each with the modules of src/ it imports into a scratch
// folder, then `node --test` runs the bundles.
//
//   node test/run.mjs        (npm --prefix web test)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const testDir = dirname(fileURLToPath(import.meta.url));
const tests = readdirSync(testDir).filter((name) => name.endsWith('.test.ts'));
const outDir = mkdtempSync(join(tmpdir(), 'pelicorn-page-tests-'));
try {
  await esbuild.build({
    absWorkingDir: testDir,
    entryPoints: tests,
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    outdir: outDir,
    outExtension: { '.js': '.mjs' },
    logLevel: 'warning',
  });
  const files = tests.map((name) => join(outDir, name.replace(/\.ts$/, '.mjs')));
  const run = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(outDir, { recursive: true, force: true });
}

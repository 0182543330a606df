// What the browser tests share: their prerequisites (Debian's Chromium, playwright-core), the
// checks and their report, the real service and the stand-in platform as child processes, and
// a run in a sandbox folder with a deadline.
//
// A test exits with status 0 when every check passed, 1 when one failed or the run broke, 77
// when it was skipped (Chromium or playwright-core missing and BRIDGE_BROWSER_TESTS is not 1).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = '/usr/bin/chromium';

// ---------------------------------------------------------------- arguments and prerequisites

// The path given after `name` on the command line, made absolute; exits 2 with `usage` when
// it is missing. Without `required`, undefined when missing.
export function argument(name, usage, required = true) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    if (!required) return undefined;
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return path.resolve(process.argv[at + 1]);
}

function unavailable(reason) {
  if (process.env.BRIDGE_BROWSER_TESTS === '1') {
    console.error(`browser test: ${reason}`);
    process.exit(1);
  }
  console.log(`browser test skipped: ${reason} (run ./dev test --browser to install it)`);
  process.exit(77);
}

// Playwright's chromium launcher, once Chromium, a recent Node.js and playwright-core are there.
export async function loadChromium() {
  if (!fs.existsSync(CHROMIUM)) unavailable(`${CHROMIUM} is not installed`);
  if (Number(process.versions.node.split('.')[0]) < 20) {
    unavailable(`Node.js ${process.versions.node} is too old for playwright-core (20 or newer)`);
  }
  try {
    const { chromium } = await import('playwright-core');
    return chromium;
  } catch (error) {
    const here = path.dirname(fileURLToPath(import.meta.url));
    unavailable(`playwright-core is not installed in ${here} (npm ci there)`);
  }
  return undefined;
}

// Debian's Chromium, headless, with a profile in the sandbox and HOME there too. `args` are
// further command-line switches, `options` further context options (viewport, time zone...).
export function launchChromium(chromium, sandbox, { args = [], ...options } = {}) {
  return chromium.launchPersistentContext(path.join(sandbox, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, HOME: path.join(sandbox, 'home') },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic', ...args],
    ...options,
  });
}

// ---------------------------------------------------------------- checks

const started = Date.now();
const failures = [];
let checks = 0;

export function phase(title) {
  console.log(`${title} [${((Date.now() - started) / 1000).toFixed(1)} s]`);
}

export function check(name, ok, detail) {
  checks += 1;
  if (ok) {
    console.log(`  ok    ${name}`);
  } else {
    failures.push(name);
    console.log(`  FAIL  ${name}\n        ${JSON.stringify(detail)}`);
  }
  return ok;
}

// Saves the whole status page in a window of 1280x720 and in one 400 px wide, as
// status-<name>-1280.png and status-<name>-400.png in `dir` (none when `dir` is undefined), and
// checks that nothing is wider than the window at 400 px (it would be cut off or need a
// sideways scroll).
export async function statusPictures(page, name, dir) {
  await page.setViewportSize({ width: 400, height: 720 });
  const overflow =
    await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(`${name}: nothing is cut off at 400 px wide`, overflow <= 0, overflow);
  if (dir) {
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `status-${name}-400.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 720 });
  if (dir) {
    await page.screenshot({ path: path.join(dir, `status-${name}-1280.png`), fullPage: true });
  }
}

// ---------------------------------------------------------------- processes and servers

const children = [];
function stopChildren() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}
process.on('exit', stopChildren);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(1));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Polls `condition` (sync or async) every 50 ms until it holds; throws naming `what` after
// `seconds`.
export async function waitFor(what, condition, seconds = 15) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Polls `read()` until `condition` holds for what it gives; gives that. Throws naming `what`
// after `seconds`.
export async function waitForValue(what, read, condition, seconds = 15) {
  let value;
  await waitFor(what, async () => {
    value = await read();
    return condition(value);
  }, seconds);
  return value;
}

export async function getJson(url) {
  const response = await fetch(url);
  return response.json();
}

// A handoff payload of the service's API for the stand-in platform: a generated 2 KiB source
// and a handoff token, so an export of it is returned. `extra` adds or replaces fields.
export function handoff(id, extra = {}) {
  return {
    handoffId: id,
    projectId: 'p1234567890',
    taskId: 't-1',
    sourceNodeId: 'n-1',
    sourceVersionId: 'v-1',
    sourceMediaUrl: '/gen/2048/source.mp4',
    createdBy: 'editor-7',
    handoffToken: `token-${id}`,
    ...extra,
  };
}

// Creates a handoff through the service at `bridge` (POST /v1/handoffs); gives the answer's
// status and JSON body.
export async function createHandoff(bridge, payload) {
  const response = await fetch(`${bridge}/v1/handoffs`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload),
  });
  return { status: response.status, json: await response.json() };
}

// Starts the stand-in platform (tools/platform_server.py at `script`) and resolves with its
// port once it prints "READY <port>".
export function startPlatform(script, root, record, log) {
  const child = spawn(
    'python3',
    [script, '--port', '0', '--root', root, '--record', record, '--exit-with-parent'],
    { stdio: ['ignore', 'pipe', fs.openSync(log, 'w')] },
  );
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the platform server did not start')), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^READY (\d+)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`the platform server exited (${code})`)));
  });
}

// Starts the real service `binary` in the folder `box`: its config.json there (the workspace
// `box`/workspace, `port`, `platform` as its platform, polls of 0.5 s, then the fields of
// `extra`) and its HOME `box`/home. Resolves with { service, workspace } once it listens.
export async function startBridgeIn(binary, box, port, platform, extra = {}) {
  const workspace = path.join(box, 'workspace');
  fs.mkdirSync(path.join(box, 'home'), { recursive: true });
  const config = path.join(box, 'config.json');
  fs.writeFileSync(config, JSON.stringify({
    workspace_dir: workspace,
    listen_port: port,
    platform_base_url: platform,
    export_poll_seconds: 0.5,
    ...extra,
  }));
  return { service: await startBridge(binary, config, port, box), workspace };
}

// Starts the real service `binary` on `config`, with HOME in the sandbox and no Windows
// folders, and resolves once it listens on `port`. It is started through
// prctl(PR_SET_PDEATHSIG) so a killed test run does not leave it behind.
async function startBridge(binary, config, port, sandbox) {
  const env = { ...process.env, HOME: path.join(sandbox, 'home') };
  for (const name of ['XDG_CONFIG_HOME', 'LOCALAPPDATA', 'APPDATA', 'USERPROFILE']) {
    delete env[name];
  }
  delete env['PROGRAMFILES'];
  delete env['PROGRAMFILES(X86)'];
  const exec =
    'import ctypes, os, sys; ctypes.CDLL(None).prctl(1, 9); os.execv(sys.argv[1], sys.argv[1:])';
  const child = spawn('python3', ['-c', exec, binary, '--config', config], {
    env,
    stdio: ['ignore', fs.openSync(path.join(sandbox, 'bridge.out'), 'w'),
      fs.openSync(path.join(sandbox, 'bridge.err'), 'w')],
  });
  children.push(child);
  await waitFor('the service to listen', async () => {
    if (child.exitCode !== null) {
      const err = fs.readFileSync(path.join(sandbox, 'bridge.err'), 'utf8');
      throw new Error(`the service exited (${child.exitCode}): ${err}`);
    }
    return portOpen(port);
  });
  return child;
}

// ---------------------------------------------------------------- the run

// Runs `run(sandbox)` in a fresh temporary folder, stops every child, reports and exits: the
// sandbox is removed when everything passed and kept (and named) otherwise.
export async function runInSandbox(deadlineMs, run) {
  const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-browser-'));
  const deadline = setTimeout(() => {
    console.error(`browser test: no result after ${deadlineMs / 1000} s; sandbox ${sandbox}`);
    process.exit(1);
  }, deadlineMs);
  let status = 0;
  try {
    await run(sandbox);
  } catch (error) {
    console.error(`browser test: ${error.message}\nsandbox kept: ${sandbox}`);
    status = 1;
  }
  clearTimeout(deadline);
  stopChildren();
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (failures.length > 0) {
    console.log(`${failures.length} of ${checks} checks failed (${seconds} s); sandbox kept: ${sandbox}`);
    status = 1;
  } else if (status === 0) {
    console.log(`all ${checks} checks passed (${seconds} s)`);
  }
  if (status === 0) fs.rmSync(sandbox, { recursive: true, force: true });
  process.exit(status);
}

// The service as the platform's page sees it: headless Chromium loads a small page from the
// allowed origin (http://127.0.0.1:8787) and calls the real service, preflights included, then
// tries the same from origins the service must refuse (a page on another port, a file page and
// a sandboxed frame, both with the origin "null") and checks that nothing was created. None of
// these pages may pause returns (POST /v1/pause), the allowed one included, with no token, a
// guessed one or the real one. Last, a page of http://rebind.test:<service port>, a name
// Chromium is told resolves to 127.0.0.1 (DNS rebinding): same-origin with the service, it must
// still read nothing, create nothing and pause nothing, even with the real token.
//
// usage: node cors_test.mjs --bridge PATH/tsly-jianying-bridge --platform PATH/platform_server.py
// Exit status: 0 passed, 1 failed, 77 skipped (Chromium or playwright-core missing and
// BRIDGE_BROWSER_TESTS is not 1).

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import {
  argument, check, freePort, getJson, handoff, launchChromium, loadChromium, phase, runInSandbox,
  startBridgeIn, startPlatform, waitFor,
} from './harness.mjs';

const USAGE = 'node cors_test.mjs --bridge BINARY --platform platform_server.py';
const PAGE_PORT = 8787; // the allowed origins are http://127.0.0.1:8787 and http://localhost:8787
const ALLOWED_ORIGIN = `http://127.0.0.1:${PAGE_PORT}`;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE_HTML = fs.readFileSync(path.join(HERE, 'page.html'));
const RUN_DEADLINE_MS = 150_000;
// The rebinding site's name: Chromium resolves it to 127.0.0.1 (--host-resolver-rules).
const REBIND_NAME = 'rebind.test';

const BRIDGE = argument('--bridge', USAGE);
const PLATFORM = argument('--platform', USAGE);
const chromium = await loadChromium();

// ---------------------------------------------------------------- servers

// Serves page.html at every path, on 127.0.0.1:`port` (0 for any free port).
function servePage(port) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(PAGE_HTML);
  });
  return new Promise((resolve, reject) => {
    server.once('error', (error) => {
      if (error.code === 'EADDRINUSE' && port === PAGE_PORT) {
        reject(new Error(
          `127.0.0.1:${PAGE_PORT} is taken by another program (or another run of this test). ` +
          `The service lets pages call it only from http://127.0.0.1:${PAGE_PORT} and ` +
          `http://localhost:${PAGE_PORT}, so this test must serve its page there: free the ` +
          `port and run it again.`));
      } else {
        reject(error);
      }
    });
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// Every file below `folder`, as sorted relative paths.
function filesBelow(folder) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      out.push(path.relative(folder, full) + (entry.isDirectory() ? '/' : ''));
      if (entry.isDirectory()) walk(full);
    }
  };
  if (fs.existsSync(folder)) walk(folder);
  return out.sort();
}

// The manifests in the workspace: manifest.json of a handoff folder, manifests/<id>.json of a
// canvas folder.
function manifestsIn(workspace) {
  return filesBelow(workspace).filter((f) => /(^|\/)(manifest\.json|manifests\/[^/]+\.json)$/.test(f));
}

// ---------------------------------------------------------------- the run

// A handoff of the platform's /media/<mediaName>, without a handoff token.
function payload(id, mediaName, extra = {}) {
  return handoff(id, { sourceMediaUrl: `/media/${mediaName}`, handoffToken: undefined, ...extra });
}

// A POST with a JSON body and a custom header: never a simple request, so the browser asks
// the service first with a preflight.
function preflighted(body) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Jianying-Handoff-Token': 'hand-tok' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  };
}

// A POST the browser sends without asking (text/plain, no custom header), as a form would.
function simple(body, mode = 'cors') {
  return { method: 'POST', mode, headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(body) };
}

// ---------------------------------------------------------------- pause control

// The control token the service in `box` wrote beside its config.json.
async function controlToken(box) {
  const file = path.join(box, 'control-token');
  await waitFor(`${file} to be written`, () => fs.existsSync(file));
  return fs.readFileSync(file, 'utf8').trim();
}

// A POST /v1/pause or /v1/resume as a page would send it: JSON, with the control header when
// `token` is not null (from another origin, that makes a preflight).
function controlled(body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token !== null) headers['X-Bridge-Control'] = token;
  return { method: 'POST', headers, body: JSON.stringify(body) };
}

// The ways a page of another origin could try to pause the service; with the real `token`
// too, as if it had learnt it.
function pauseAttempts(token) {
  return [
    ['POST /v1/pause without a token', controlled({}, null)],
    ['POST /v1/pause with a guessed token', controlled({ minutes: 60 }, 'guessed-0123456789abcdef')],
    ['POST /v1/pause with the real token', controlled({ until: 'tomorrow' }, token)],
    ['POST /v1/pause as a simple request', simple({})],
    ['POST /v1/pause sent blind', simple({ minutes: 5 }, 'no-cors')],
  ];
}

// Whether the service at `base` says returns are paused.
async function pausedAt(base) {
  return (await getJson(`${base}/v1/status`)).paused !== null;
}

// Pauses and resumes the service at `base` as a local program does (no Origin, the real token):
// proof that the token read here is the one the service takes, so the refusals around it were
// refusals of the page.
async function checkLocalControl(name, base, token) {
  const post = (route, body) => fetch(`${base}${route}`, controlled(body, token));
  const paused = await post('/v1/pause', { minutes: 60 });
  check(`${name}: a local program with the token pauses (204)`, paused.status === 204 &&
    await pausedAt(base), paused.status);
  const resumed = await post('/v1/resume', {});
  check(`${name}: and resumes (204)`, resumed.status === 204 && !(await pausedAt(base)),
    resumed.status);
}

async function run(sandbox) {
  const media = path.join(sandbox, 'platform', 'media');
  const record = path.join(sandbox, 'platform', 'record');
  fs.mkdirSync(media, { recursive: true });
  fs.mkdirSync(record, { recursive: true });

  const pageServer = await servePage(PAGE_PORT);
  const otherPage = await servePage(0);
  const platformPort =
    await startPlatform(PLATFORM, media, record, path.join(sandbox, 'platform.err'));
  const platform = `http://127.0.0.1:${platformPort}`;
  const bridgePort = await freePort();
  const bridge = `http://127.0.0.1:${bridgePort}`;
  const { workspace } = await startBridgeIn(BRIDGE, sandbox, bridgePort, platform);
  const platformRequests = () => getJson(`${platform}/control/requests`);

  // Every media file a handoff below names exists, so a creation that slips through is
  // downloaded and leaves a manifest.
  for (const name of ['clip.mp4', 'clip-2.mp4', 'unlisted.mp4']) {
    fs.writeFileSync(path.join(media, name), `source bytes of ${name}`);
  }

  const context = await launchChromium(chromium, sandbox, {
    args: [`--host-resolver-rules=MAP ${REBIND_NAME} 127.0.0.1`],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${ALLOWED_ORIGIN}/page.html`);
    const call = (target, url, init = {}, bodySize = 0) =>
      target.evaluate(([u, i, n]) => bridgeCall(u, i, n), [url, init, bodySize]);

    // ---- the allowed page
    phase(`allowed page ${ALLOWED_ORIGIN}`);
    check('the page has the allowed origin', (await page.evaluate(() => self.origin)) === ALLOWED_ORIGIN);

    let answer = await call(page, `${bridge}/health`);
    check('GET /health is readable', answer.read && answer.status === 200 &&
      answer.json?.name === 'TSLY Jianying Bridge' && answer.json?.ok === true, answer);

    answer = await call(page, `${bridge}/v1/config`);
    check('GET /v1/config is readable and holds no token', answer.read && answer.status === 200 &&
      answer.json?.workspace_dir === workspace && !('access_token' in (answer.json ?? {})) &&
      typeof answer.json?.handoffDir === 'string', answer);

    const canvas = { canvasKey: 'board:7', sourceFileName: 'clip' };
    answer = await call(page, `${bridge}/v1/handoffs/check`, preflighted(canvas));
    check('a free source name checks available', answer.read && answer.status === 200 &&
      answer.json?.available === true && answer.json?.sourceFileName === 'clip.mp4', answer);

    answer = await call(page, `${bridge}/v1/handoffs`,
      preflighted(payload('h-browser-1', 'clip.mp4', canvas)));
    check('a handoff is created through a preflight (201)', answer.read && answer.status === 201 &&
      answer.json?.handoff?.handoff_id === 'h-browser-1', answer);
    const sourcePath = answer.json?.sourcePath ?? '';
    check('its source was downloaded', sourcePath !== '' && fs.existsSync(sourcePath) &&
      fs.readFileSync(sourcePath, 'utf8') === 'source bytes of clip.mp4', sourcePath);
    const written = manifestsIn(workspace);
    check('its manifest was written', written.length === 1 &&
      JSON.parse(fs.readFileSync(path.join(workspace, written[0]), 'utf8')).handoff_id ===
        'h-browser-1', written);

    answer = await call(page, `${bridge}/v1/handoffs/check`, preflighted(canvas));
    check('the taken source name checks unavailable', answer.read && answer.status === 200 &&
      answer.json?.available === false, answer);

    // Every error answer must reach the page whole: status and JSON body.
    const invalidBody = { expect: 400, error: 'Invalid request body' };
    const errorCases = [
      { name: '400 for a body that is not JSON', url: '/v1/handoffs',
        init: preflighted('{"handoffId": '), expect: 400, errorStarts: 'Request body is not JSON' },
      { name: '400 for a payload without createdBy', url: '/v1/handoffs',
        init: preflighted({ ...payload('h-browser-x', 'clip-2.mp4'), createdBy: undefined }),
        expect: 400 },
      { name: '400 for a JSON array', url: '/v1/handoffs/check', init: preflighted('[1]'),
        expect: 400 },
      { name: '404 for GET of an unknown path', url: '/v1/nothing', init: {}, expect: 404,
        error: 'not_found' },
      { name: '404 for POST to an unknown path', url: '/v1/nothing',
        init: preflighted(canvas), expect: 404, error: 'not_found' },
      { name: '409 for a source name already taken', url: '/v1/handoffs',
        init: preflighted(payload('h-browser-2', 'clip-2.mp4', canvas)), expect: 409,
        code: 'source_name_conflict' },
      { name: '400 for a body of 1,000,001 bytes', url: '/v1/handoffs',
        init: preflighted(''), bodySize: 1_000_001, ...invalidBody },
      { name: '400 for a body over 1 MiB', url: '/v1/handoffs', init: preflighted(''),
        bodySize: 1024 * 1024 + 1, ...invalidBody },
    ];
    for (const c of errorCases) {
      answer = await call(page, `${bridge}${c.url}`, c.init, c.bodySize ?? 0);
      const ok = answer.read && answer.status === c.expect &&
        /^application\/json/.test(answer.contentType ?? '') &&
        typeof answer.json?.error === 'string' &&
        (c.error === undefined || answer.json.error === c.error) &&
        (c.errorStarts === undefined || answer.json.error.startsWith(c.errorStarts)) &&
        (c.code === undefined || answer.json.code === c.code);
      check(`${c.name} is readable`, ok, answer);
    }

    // The other allowed origin: the same page by the name localhost.
    const localhostPage = await context.newPage();
    await localhostPage.goto(`http://localhost:${PAGE_PORT}/page.html`);
    answer = await call(localhostPage, `${bridge}/v1/handoffs/check`, preflighted(canvas));
    check(`http://localhost:${PAGE_PORT} may call through a preflight too`, answer.read &&
      answer.status === 200 && answer.json?.available === false, answer);
    await localhostPage.close();

    // A header the service does not list in its preflight answer is refused by the browser:
    // proof that the creations above really went through a preflight.
    answer = await call(page, `${bridge}/v1/handoffs`, {
      ...preflighted(payload('h-browser-3', 'unlisted.mp4')),
      headers: { 'Content-Type': 'application/json', 'X-Unlisted': '1' },
    });
    check('a header the preflight does not allow is refused', !answer.read, answer);

    check('the failed creations left no manifest', manifestsIn(workspace).length === 1,
      manifestsIn(workspace));

    // Pausing is for the service's own page and local programs: the allowed page may create
    // handoffs but not pause, not even with the real token (the preflight does not let the
    // control header through, and the service refuses a foreign Origin).
    phase('pause from the allowed page');
    const token = await controlToken(sandbox);
    for (const [what, init] of pauseAttempts(token)) {
      answer = await call(page, `${bridge}/v1/pause`, init);
      check(`allowed page: ${what} is refused and pauses nothing`,
        (!answer.read || answer.type === 'opaque' || answer.status === 403) &&
          !(await pausedAt(bridge)), answer);
    }

    // ---- refused origins
    const before = filesBelow(workspace);
    const requestsBefore = (await platformRequests()).length;

    const otherOrigin = `http://127.0.0.1:${otherPage.address().port}`;
    const filePage = path.join(sandbox, 'page.html');
    fs.writeFileSync(filePage, PAGE_HTML);

    const refused = [
      { name: 'page on another port', origin: otherOrigin,
        open: async () => {
          const p = await context.newPage();
          await p.goto(`${otherOrigin}/page.html`);
          return p;
        } },
      { name: 'file page', origin: 'null',
        open: async () => {
          const p = await context.newPage();
          await p.goto(pathToFileURL(filePage).href);
          return p;
        } },
      { name: 'sandboxed frame on the allowed page', origin: 'null',
        open: async () => {
          await page.evaluate(() => new Promise((resolve) => {
            const frame = document.createElement('iframe');
            frame.sandbox = 'allow-scripts';
            frame.src = '/frame.html';
            frame.onload = resolve;
            document.body.append(frame);
          }));
          return page.frames().find((f) => f.url().endsWith('/frame.html'));
        } },
    ];
    for (const [index, r] of refused.entries()) {
      phase(`refused: ${r.name} (origin ${r.origin})`);
      const target = await r.open();
      check(`${r.name}: origin is ${r.origin}`,
        (await target.evaluate(() => self.origin)) === r.origin);

      // The page reaches loopback servers and sends its origin: a refusal below is the
      // service's answer, not a browser rule against local addresses.
      const probe = `/status/204/probe-${index}`;
      await call(target, `${platform}${probe}`, { method: 'POST', mode: 'no-cors', body: 'x' });
      const probed = (await platformRequests()).find((q) => q.path === probe);
      const sentOrigin = probed?.headers.find(([n]) => n.toLowerCase() === 'origin')?.[1];
      check(`${r.name}: reaches loopback and sends Origin: ${r.origin}`,
        sentOrigin === r.origin, probed);

      const id = `h-refused-${index}`;
      const mediaName = `refused-${index}.mp4`;
      fs.writeFileSync(path.join(media, mediaName), 'would be taken');
      const attempts = [
        ['GET /health', '/health', {}],
        ['GET /v1/config', '/v1/config', {}],
        ['POST /v1/handoffs/check with a preflight', '/v1/handoffs/check',
          preflighted({ canvasKey: `board:r${index}`, sourceFileName: 'clip' })],
        ['POST /v1/handoffs with a preflight', '/v1/handoffs',
          preflighted(payload(`${id}-a`, mediaName, { canvasKey: `board:r${index}a` }))],
        ['POST /v1/handoffs as a simple request', '/v1/handoffs',
          simple(payload(`${id}-b`, mediaName, { canvasKey: `board:r${index}b` }))],
      ];
      for (const [what, url, init] of attempts) {
        answer = await call(target, `${bridge}${url}`, init);
        check(`${r.name}: ${what} cannot be read`, !answer.read, answer);
      }
      // Sent blind (no-cors), the browser delivers the request and hides the answer: only the
      // service itself can refuse it.
      answer = await call(target, `${bridge}/v1/handoffs`,
        simple(payload(`${id}-c`, mediaName, { canvasKey: `board:r${index}c` }), 'no-cors'));
      check(`${r.name}: a blind POST /v1/handoffs is sent opaque`,
        answer.read && answer.type === 'opaque', answer);
      for (const [what, init] of pauseAttempts(token)) {
        answer = await call(target, `${bridge}/v1/pause`, init);
        check(`${r.name}: ${what} pauses nothing`, !(await pausedAt(bridge)), answer);
      }
      if (target !== page && target.close) await target.close();
    }

    // ---- a rebinding page. Its page comes from the attacker's server under a name that
    // resolves to 127.0.0.1; then that server goes and the service takes its port, as when the
    // name's address changes to this machine's. The page is now same-origin with the service,
    // and its requests carry no Origin the service could refuse.
    const rebindPort = await freePort();
    const rebindOrigin = `http://${REBIND_NAME}:${rebindPort}`;
    phase(`refused: rebinding page ${rebindOrigin}`);
    const attackerServer = await servePage(rebindPort);
    const rebound = await context.newPage();
    await rebound.goto(`${rebindOrigin}/page.html`);
    check('rebinding page: origin is a name that resolves to 127.0.0.1',
      (await rebound.evaluate(() => self.origin)) === rebindOrigin);
    attackerServer.closeAllConnections();
    await new Promise((resolve) => attackerServer.close(resolve));
    const { workspace: rebindWorkspace } =
      await startBridgeIn(BRIDGE, path.join(sandbox, 'rebind'), rebindPort, platform);
    const rebindBefore = filesBelow(rebindWorkspace).filter((f) => !f.startsWith('logs/'));
    const mediaName = 'rebound.mp4';
    fs.writeFileSync(path.join(media, mediaName), 'would be taken');
    const rebindBridge = `http://127.0.0.1:${rebindPort}`;
    const rebindToken = await controlToken(path.join(sandbox, 'rebind'));
    const reboundAttempts = [
      ['GET /health', '/health', {}],
      ['GET /v1/config', '/v1/config', {}],
      ['GET /v1/status', '/v1/status', {}],
      ['POST /v1/handoffs/check', '/v1/handoffs/check',
        preflighted({ canvasKey: 'board:rebound', sourceFileName: 'clip' })],
      ['POST /v1/handoffs', '/v1/handoffs',
        preflighted(payload('h-rebound-a', mediaName, { canvasKey: 'board:rebound-a' }))],
      ['POST /v1/handoffs as a simple request', '/v1/handoffs',
        simple(payload('h-rebound-b', mediaName, { canvasKey: 'board:rebound-b' }))],
      // As if it had learnt the token: the Host rule alone keeps it out.
      ['POST /v1/pause with the real token', '/v1/pause', controlled({}, rebindToken)],
      ['POST /v1/resume with the real token', '/v1/resume', controlled({}, rebindToken)],
      ['POST /v1/pause as a simple request', '/v1/pause', simple({ minutes: 60 })],
    ];
    for (const [what, url, init] of reboundAttempts) {
      // Same-origin: the page reads whatever comes back, so the answer itself must say nothing.
      answer = await call(rebound, url, init);
      check(`rebinding page: ${what} answers only 403 host_forbidden`,
        answer.read && answer.status === 403 && answer.text === '{"error": "host_forbidden"}',
        answer);
    }
    await rebound.close();
    check('rebinding page paused nothing', !(await pausedAt(rebindBridge)));
    await checkLocalControl('rebinding service', rebindBridge, rebindToken);
    const rebindAfter = filesBelow(rebindWorkspace).filter((f) => !f.startsWith('logs/'));
    check('rebinding page created nothing in the workspace',
      JSON.stringify(rebindAfter) === JSON.stringify(rebindBefore),
      { added: rebindAfter.filter((f) => !rebindBefore.includes(f)) });

    // The allowed page still works after all of it.
    answer = await call(page, `${bridge}/health`);
    check('the allowed page still reads /health', answer.read && answer.status === 200 &&
      answer.json?.ok === true, answer);
    answer = await call(page, `${bridge}/v1/status`);
    check('the allowed page reads /v1/status', answer.read && answer.status === 200 &&
      answer.json !== null && !('error' in answer.json), answer);

    phase('after the refusals');
    check('no page paused the service', !(await pausedAt(bridge)));
    await checkLocalControl('the service', bridge, token);
    const after = filesBelow(workspace);
    check('refused origins created nothing in the workspace',
      JSON.stringify(after) === JSON.stringify(before),
      { added: after.filter((f) => !before.includes(f)) });
    const downloads = (await platformRequests()).slice(requestsBefore)
      .filter((q) => q.path.startsWith('/media/'));
    check('refused origins downloaded nothing from the platform', downloads.length === 0,
      downloads.map((q) => `${q.method} ${q.path}`));
  } finally {
    await context.close();
    pageServer.close();
    otherPage.close();
  }
}

// ---------------------------------------------------------------- main

await runInSandbox(RUN_DEADLINE_MS, run);

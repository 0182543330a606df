// The status page as the editor sees it: headless Chromium opens http://127.0.0.1:<port>/ of
// the real service while the stand-in platform holds a download, then an upload, at a crawl,
// and while it refuses uploads with a time for the next try; the page's progress, rates, times
// left and reasons are read from the page and compared with what the service says. Then the
// service stops and the page must say so. The page may load nothing but its own files, call
// nothing but GET, and log no error (a content-policy violation is one).
//
// With --screenshots DIR each state is also saved at 1280x720 and at 400 px wide, as
// status-<state>-1280.png and status-<state>-400.png (./dev screenshots).
//
// usage: node status_page_test.mjs --bridge PATH/tsly-jianying-bridge
//          --platform PATH/platform_server.py [--screenshots DIR]
// Exit status: 0 passed, 1 failed, 77 skipped (Chromium or playwright-core missing and
// BRIDGE_BROWSER_TESTS is not 1).

import fs from 'node:fs';
import path from 'node:path';

import {
  argument, check, createHandoff, freePort, getJson, handoff, launchChromium, loadChromium, phase,
  runInSandbox, startBridgeIn, startPlatform, statusPictures, waitForValue,
} from './harness.mjs';

const USAGE = 'node status_page_test.mjs --bridge BINARY --platform platform_server.py ' +
  '[--screenshots DIR]';
const BRIDGE = argument('--bridge', USAGE);
const PLATFORM = argument('--platform', USAGE);
const SCREENSHOTS = argument('--screenshots', USAGE, false);
const chromium = await loadChromium();

const RUN_DEADLINE_MS = 180_000;
// The editors' clock; the page shows local times, and the expected texts are made in it too.
const TIME_ZONE = 'Asia/Shanghai';
const UPLOAD_LIMIT = 50_000_000;
const SOURCE_BYTES = 8_000_000;
const EXPORT_BYTES = 40_000_000; // more than loopback's socket buffers hold, so it is seen moving
const PAGE_TIMEOUT_MS = 30_000;

// HH:MM:SS of `epochSeconds` in the page's time zone.
function clockText(epochSeconds) {
  return new Intl.DateTimeFormat('en-GB', {
    timeZone: TIME_ZONE, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(new Date(epochSeconds * 1000));
}

// A file that appears whole at once: written in `staging` (on the same file system), then
// renamed into place.
function writeWhole(file, bytes, staging) {
  const aside = path.join(staging, path.basename(file));
  fs.writeFileSync(aside, Buffer.alloc(bytes, 7));
  fs.renameSync(aside, file);
}

// What the page shows now: its notices and every entry of its lists.
function pageState(page) {
  return page.evaluate(() => {
    const text = (node, selector) => node.querySelector(selector)?.textContent ?? null;
    const items = (id) => {
      const section = document.getElementById(id);
      return [...section.querySelectorAll('li.item')].map((li) => {
        const bar = li.querySelector('progress');
        return {
          name: text(li, '.name'),
          aside: text(li, '.aside'),
          bytes: text(li, '.bytes'),
          rate: text(li, '.rate'),
          left: text(li, '.left'),
          reason: text(li, '.reason'),
          at: text(li, '.at'),
          path: text(li, '.path'),
          value: bar && bar.hasAttribute('value') ? bar.value : null,
          max: bar ? bar.max : null,
          shown: !section.hidden,
        };
      });
    };
    const visible = (id) => !document.getElementById(id).hidden;
    return {
      state: document.body.dataset.state,
      empty: visible('empty'),
      offline: visible('offline') ? document.getElementById('offline').textContent : null,
      version: document.getElementById('version').textContent,
      workspace: document.getElementById('workspace').textContent,
      watcher: document.getElementById('watcher').textContent,
      started: document.getElementById('started').textContent,
      limits: ['limit-upload', 'limit-download', 'limit-source', 'pause']
        .map((id) => document.getElementById(id).textContent),
      controls: visible('control-buttons'),
      downloads: items('downloads'),
      uploads: items('uploads'),
      waiting: items('waiting'),
      returned: items('returned'),
    };
  });
}

// Waits until `condition(state)` holds for the page's state; gives that state.
function waitForPage(page, what, condition) {
  return waitForValue(what, () => pageState(page), condition, PAGE_TIMEOUT_MS / 1000);
}

// A transfer entry that shows real progress: a bar at least `share` (of 1000) and short of the
// end, its bytes of the known total, a rate and a time left.
function moving(entry, totalText, share) {
  return entry !== undefined && entry.value !== null && entry.value >= share &&
    entry.value < entry.max &&
    entry.bytes.endsWith(` / ${totalText}`) && /^\d+(\.\d)? (B|KB|MB)\/s$/.test(entry.rate) &&
    /^剩余约 (\d+ 小时 )?(\d+ 分 )?\d+ 秒$|^剩余约 \d+ 小时 \d+ 分$/.test(entry.left);
}

const screenshots = (page, name) => statusPictures(page, name, SCREENSHOTS);

async function run(sandbox) {
  const media = path.join(sandbox, 'platform', 'media');
  const record = path.join(sandbox, 'platform', 'record');
  for (const dir of [media, record]) fs.mkdirSync(dir, { recursive: true });

  const platformPort =
    await startPlatform(PLATFORM, media, record, path.join(sandbox, 'platform.err'));
  const platform = `http://127.0.0.1:${platformPort}`;
  const control = async (name, body = {}) => {
    const response = await fetch(`${platform}/control/${name}`, {
      method: 'POST', body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`platform control ${name}: HTTP ${response.status}`);
  };
  const bridgePort = await freePort();
  const bridge = `http://127.0.0.1:${bridgePort}`;
  const { service, workspace } = await startBridgeIn(BRIDGE, sandbox, bridgePort, platform, {
    export_stable_seconds: 0.5,
    max_upload_bytes: UPLOAD_LIMIT,
  });
  const create = (payload) => createHandoff(bridge, payload);

  const context = await launchChromium(chromium, sandbox, {
    viewport: { width: 1280, height: 720 }, timezoneId: TIME_ZONE, locale: 'zh-CN',
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    const requests = [];
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('request', (request) => requests.push(`${request.method()} ${request.url()}`));

    // ---- the page and an empty workspace
    phase(`the page at ${bridge}/, an empty workspace`);
    const answer = await page.goto(`${bridge}/`);
    const headers = answer.headers();
    check('the page is served as UTF-8 HTML',
      headers['content-type'] === 'text/html; charset=utf-8', headers);
    check('it may load only its own files and may not be framed',
      headers['content-security-policy'] === "default-src 'self'; frame-ancestors 'none'" &&
        headers['x-frame-options'] === 'DENY', headers);
    check('its title is Chinese', (await page.title()) === 'TSLY 剪映桥接状态', await page.title());
    const health = await getJson(`${bridge}/health`);
    let state = await waitForPage(page, 'the page to show the service', (s) => s.state === 'online');
    check('it names the version and the workspace',
      state.version === health.version && state.workspace === health.workspaceDir, state);
    check('it names the watcher mode', /^(系统变更通知|定时扫描)/.test(state.watcher), state.watcher);
    check('it says since when the service runs',
      /^今天 \d\d:\d\d:\d\d（已运行 \d+ 秒）$/.test(state.started), state.started);
    check('no limits, from the settings, and returns not paused; no pause buttons',
      JSON.stringify(state.limits) === JSON.stringify(['不限速', '不限速', '设置', '回传未暂停']) &&
        !state.controls, state);
    check('it says plainly that the workspace has nothing', state.empty &&
      state.downloads.length + state.uploads.length + state.waiting.length +
        state.returned.length === 0, state);

    // ---- a slow download
    phase('a slow download');
    // Some way in at a steady pace, then held at a crawl while the page is read and pictured.
    await control('pace', { download: 400_000 });
    const created = create(handoff('h-download', {
      sourceMediaUrl: `/gen/${SOURCE_BYTES}/source.mp4`, sourceFileName: '第3集-场景12-原片',
    }));
    await waitForPage(page, 'the download to move on the page',
      (s) => moving(s.downloads[0], '7.6 MB', 250));
    await control('pace', { download: 20_000 });
    state = await pageState(page);
    const download = state.downloads[0];
    check('the download shows its file, its progress, bytes, rate and time left',
      download.name === '第3集-场景12-原片.mp4' && /^\d+%$/.test(download.aside) &&
        moving(download, '7.6 MB', 250), download);
    check('the workspace is no longer called empty', !state.empty, state);
    await screenshots(page, 'download');
    await control('pace', {});
    const source = await created;
    check('the download ends once the platform lets it', source.status === 201, source);

    // ---- a slow upload
    phase('a slow upload');
    await control('pace', { upload: 1_000_000 });
    const exportName = source.json.suggestedExportFileName;
    const exportFile = path.join(source.json.exportDir, exportName);
    writeWhole(exportFile, EXPORT_BYTES, sandbox);
    await waitForPage(page, 'the upload to move on the page',
      (s) => moving(s.uploads[0], '38.1 MB', 300));
    await control('pace', { upload: 20_000 });
    state = await pageState(page);
    check('the upload shows its file, its progress, bytes, rate and time left',
      state.uploads[0]?.name === exportName && state.uploads[0]?.path === exportFile &&
        moving(state.uploads[0], '38.1 MB', 300), state.uploads[0]);
    check('the export being sent is not also said to wait',
      !state.waiting.some((w) => w.path === exportFile), state.waiting);
    await screenshots(page, 'upload');
    await control('pace', {});
    state = await waitForPage(page, 'the return to be listed',
      (s) => s.uploads.length === 0 && s.returned.length === 1);
    const returned = state.returned[0];
    check('the return shows its file, time and size', returned.name === exportName &&
      returned.aside === '38.1 MB' && /^交回于 今天 \d\d:\d\d:\d\d$/.test(returned.at), returned);

    // ---- a failing upload with its next try, beside an export over the limit and one that
    // belongs to no handoff
    phase('a failing upload and other exports that wait');
    await control('reply', { status: 503, headers: { 'Retry-After': '600' } });
    const retry = await create(handoff('h-retry'));
    const big = await create(handoff('h-big'));
    check('two more handoffs', retry.status === 201 && big.status === 201, [retry, big]);
    const failing = path.join(retry.json.exportDir, `${retry.json.exportFilePrefix}第3集-成片.mp4`);
    const overLimit = path.join(big.json.exportDir, `${big.json.exportFilePrefix}导出.mp4`);
    const stray = path.join(workspace, 'exports', '未命名导出.mp4');
    writeWhole(failing, 3000, sandbox);
    fs.writeFileSync(stray, 'belongs to nobody');
    const bigFile = fs.openSync(overLimit, 'w');
    fs.ftruncateSync(bigFile, UPLOAD_LIMIT + 1);
    fs.closeSync(bigFile);
    const reasonOf = (s, file) => s.waiting.find((w) => w.path === file)?.reason ?? '';
    state = await waitForPage(page, 'three exports to wait with their reasons', (s) =>
      reasonOf(s, failing).startsWith('上传失败') && reasonOf(s, overLimit).startsWith('超过') &&
      reasonOf(s, stray) !== '');
    const status = await getJson(`${bridge}/v1/status`);
    const entry = status.waiting.find((w) => w.file === failing);
    check('the service tells the failure, its count and its next try',
      entry?.lastError === 'HTTP 503' && entry?.attempts === 1 &&
        entry?.nextTryAt > Date.now() / 1000 + 500, entry);
    check('the failing upload: the error, the try and the time of the next',
      reasonOf(state, failing) ===
        `上传失败：HTTP 503，第 1 次，下次重试 ${clockText(entry?.nextTryAt ?? 0)}`,
      reasonOf(state, failing));
    check('the export over the limit names the limit',
      reasonOf(state, overLimit) === '超过上传上限（47.7 MB）', reasonOf(state, overLimit));
    check('the export of no handoff says so', reasonOf(state, stray) === '找不到对应的交接',
      reasonOf(state, stray));
    check('the return before is still listed', state.returned.length === 1, state.returned);
    await screenshots(page, 'retry');

    // Every reason's words, including those the run above does not reach, from the page's own
    // script.
    const nextTry = 1_700_000_000;
    const texts = await page.evaluate(async (at) => {
      const { reasonText } = await import('/status.js');
      return [
        { reason: 'unstable' },
        { reason: 'no_handoff' },
        { reason: 'manifest_unreadable' },
        { reason: 'over_limit', attempts: 1, lastError: 'larger than the upload limit', nextTryAt: at,
          limitBytes: 4294967296 },
        { reason: 'over_limit', limitBytes: -1 },
        { reason: 'upload_failed', attempts: 4, lastError: 'connection refused', nextTryAt: at },
        { reason: 'upload_failed' },
        { reason: 'no_handoff_token' },
      ].map(reasonText);
    }, nextTry);
    const expected = [
      '等待文件写完', '找不到对应的交接', '交接清单无法读取', '超过上传上限（4.0 GB）',
      '超过上传上限（上传已关闭）', `上传失败：connection refused，第 4 次，下次重试 ${clockText(nextTry)}`,
      '上传失败', '无法回传：此交接没有回传令牌，请在平台上重新发起交接',
    ];
    check('every reason in plain Chinese', JSON.stringify(texts) === JSON.stringify(expected),
      { texts, expected });

    // ---- the service stops
    phase('the service stops');
    service.kill('SIGTERM');
    state = await waitForPage(page, 'the page to say the service does not answer',
      (s) => s.state === 'offline' && s.offline !== null);
    check('it says plainly that the service does not answer',
      /^桥接服务没有应答（自 \d\d:\d\d:\d\d 起）/.test(state.offline), state.offline);
    check('what it showed last stays on the page', state.waiting.length === 3, state.waiting);
    await screenshots(page, 'stopped');

    // ---- what the page did all along
    phase('what the page asked for');
    const allowed = ['/', '/status.js', '/status.css', '/favicon.svg', '/v1/status', '/health'];
    const foreign = requests.filter((r) => {
      const [method, url] = r.split(' ');
      const parsed = new URL(url);
      return method !== 'GET' || parsed.origin !== bridge || !allowed.includes(parsed.pathname);
    });
    check('only GETs of its own files, /v1/status and /health', foreign.length === 0 &&
      requests.some((r) => r.endsWith('/v1/status')), foreign);
    // A stopped service makes the polls fail; Chromium reports each failed load.
    const pageErrors = errors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e));
    check('no error on the page (no content-policy violation)', pageErrors.length === 0,
      pageErrors);
  } finally {
    await context.close();
  }
}

await runInSandbox(RUN_DEADLINE_MS, run);

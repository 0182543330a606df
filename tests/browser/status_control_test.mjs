// Pausing and resuming returns from the status page, in headless Chromium against the real
// service with a schedule of transfer limits in force. The page opened by typing its address shows the limits and
// the pause but no buttons, only how to get them; opened as the settings program opens it
// (#control=<token>, the token read from control-token beside config.json) it takes the token
// out of the address and pauses and resumes through its buttons, and GET /v1/status follows;
// an export finished while paused waits, and is returned once resumed. The same works under
// http://localhost:<port>; a page with a wrong token is refused and says how to reopen it with
// control.
//
// With --screenshots DIR the states are also saved at 1280x720 and at 400 px wide, as
// status-<state>-1280.png and status-<state>-400.png (./dev screenshots).
//
// usage: node status_control_test.mjs --bridge PATH/tsly-jianying-bridge
//          --platform PATH/platform_server.py [--screenshots DIR]
// Exit status: 0 passed, 1 failed, 77 skipped (Chromium or playwright-core missing and
// BRIDGE_BROWSER_TESTS is not 1).

import fs from 'node:fs';
import path from 'node:path';

import {
  argument, check, createHandoff, freePort, getJson, handoff, launchChromium, loadChromium, phase,
  runInSandbox, startBridgeIn, startPlatform, statusPictures, waitFor, waitForValue,
} from './harness.mjs';

const USAGE = 'node status_control_test.mjs --bridge BINARY --platform platform_server.py ' +
  '[--screenshots DIR]';
const BRIDGE = argument('--bridge', USAGE);
const PLATFORM = argument('--platform', USAGE);
const SCREENSHOTS = argument('--screenshots', USAGE, false);
const chromium = await loadChromium();

const RUN_DEADLINE_MS = 150_000;
const PAGE_TIMEOUT_S = 30;
// The editors' clock, for the service (it works out "tomorrow 08:00"), for the page and for the
// expected texts made here.
const TIME_ZONE = 'Asia/Shanghai';
process.env.TZ = TIME_ZONE;

const HOWTO = '从 TSLY 剪映桥接设置 中点击“查看桥接状态”打开此页，即可在这里暂停或恢复回传。';
const REFUSED = '桥接服务拒绝了暂停或恢复：本页的控制令牌无效。' +
  '请从 TSLY 剪映桥接设置 中点击“查看桥接状态”重新打开此页。';

const two = (n) => String(n).padStart(2, '0');

// "今天 14:03", "明天 08:00" or "2024-05-02 14:03" of `epochSeconds` as seen on the day of
// `nowSeconds`, in the test's time zone.
function dayMinuteText(epochSeconds, nowSeconds) {
  const d = new Date(epochSeconds * 1000);
  const day = (date) => `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
  const now = new Date(nowSeconds * 1000);
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (day(d) === day(now)) return `今天 ${clock}`;
  if (day(d) === day(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1))) {
    return `明天 ${clock}`;
  }
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock}`;
}

// 08:00 of the local day after `epochSeconds`, in seconds since the epoch.
function tomorrowEight(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 8, 0, 0).getTime() / 1000;
}

// The limits and pause part of the page as it shows it now.
function controlState(page) {
  return page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const shown = (node) => node !== null && !node.hidden && node.getClientRects().length > 0;
    return {
      online: document.body.dataset.state === 'online',
      href: location.href,
      upload: byId('limit-upload').textContent,
      download: byId('limit-download').textContent,
      source: byId('limit-source').textContent,
      pause: byId('pause').textContent,
      buttons: [...byId('control').querySelectorAll('button')].filter(shown)
        .map((b) => b.textContent),
      howto: shown(byId('control-howto')) ? byId('control-howto').textContent : null,
      message: shown(byId('control-message')) ? byId('control-message').textContent : null,
      waiting: [...byId('waiting').querySelectorAll('li.item')].map((li) => ({
        path: li.querySelector('.path')?.textContent,
        reason: li.querySelector('.reason')?.textContent,
      })),
      returned: [...byId('returned').querySelectorAll('li.item')]
        .map((li) => li.querySelector('.path')?.textContent),
    };
  });
}

function waitForPage(page, what, condition) {
  return waitForValue(what, () => controlState(page), condition, PAGE_TIMEOUT_S);
}

const PAUSE_BUTTONS = ['暂停 1 小时', '暂停到明天 08:00', '暂停直到恢复'];

async function run(sandbox) {
  const media = path.join(sandbox, 'platform', 'media');
  const record = path.join(sandbox, 'platform', 'record');
  for (const dir of [media, record]) fs.mkdirSync(dir, { recursive: true });
  const platformPort =
    await startPlatform(PLATFORM, media, record, path.join(sandbox, 'platform.err'));
  const platform = `http://127.0.0.1:${platformPort}`;
  const bridgePort = await freePort();
  const bridge = `http://127.0.0.1:${bridgePort}`;
  // A schedule entry in force from an hour ago for three hours: 2 MiB/s up, download left to
  // its setting (no limit).
  const minute = (t) => new Date(Math.floor(t / 60_000) * 60_000);
  const from = minute(Date.now() - 3_600_000);
  const to = new Date(from.getTime() + 3 * 3_600_000);
  const hhmm = (d) => `${two(d.getHours())}:${two(d.getMinutes())}`;
  await startBridgeIn(BRIDGE, sandbox, bridgePort, platform, {
    export_stable_seconds: 0.5,
    upload_limit_kib: 0,
    download_limit_kib: 0,
    bandwidth_schedule: `daily ${hhmm(from)}-${hhmm(to)} up=2048`,
  });
  const tokenFile = path.join(sandbox, 'control-token');
  await waitFor('the service to write its control token', () => fs.existsSync(tokenFile));
  const token = fs.readFileSync(tokenFile, 'utf8').trim();
  const status = () => getJson(`${bridge}/v1/status`);

  const context = await launchChromium(chromium, sandbox, {
    viewport: { width: 1280, height: 720 }, timezoneId: TIME_ZONE, locale: 'zh-CN',
  });
  try {
    const errors = [];
    const watch = (page) => {
      page.on('console', (message) => {
        // A refused control request is an answer the page expects; Chromium logs it all the same.
        if (message.type() === 'error' && !/status of 403/.test(message.text())) {
          errors.push(message.text());
        }
      });
      page.on('pageerror', (error) => errors.push(String(error)));
      return page;
    };

    // ---- typed into the address bar: the state, no buttons
    phase(`the page typed in: ${bridge}/`);
    const typed = watch(context.pages()[0] ?? (await context.newPage()));
    await typed.goto(`${bridge}/`);
    let state = await waitForPage(typed, 'the page to show the limits', (s) => s.online &&
      s.upload !== '—');
    const limits = (await status()).limits;
    check('the service reports the schedule\'s limits until the entry ends',
      limits?.uploadBytesPerSecond === 2048 * 1024 && limits?.downloadBytesPerSecond === 0 &&
        limits?.source === 'schedule' && limits?.nextChangeAt === to.getTime() / 1000,
      { limits, to: to.getTime() / 1000 });
    const changeAt = dayMinuteText(to.getTime() / 1000, Date.now() / 1000);
    const changeText = `时间表（${changeAt.replace(/^今天 /, '')} 起改变）`;
    check(`the page shows them: 2.0 MB/s up, no limit down, ${changeText}`,
      state.upload === '2.0 MB/s' && state.download === '不限速' && state.source === changeText,
      state);
    check('it says returns are not paused', state.pause === '回传未暂停', state.pause);
    check('it has no button, and says how to open it with control',
      state.buttons.length === 0 && state.howto === HOWTO && state.message === null, state);
    await statusPictures(typed, 'limits', SCREENSHOTS);

    // ---- opened as the settings program opens it
    phase('the page opened with #control=<token>');
    const controlled = watch(await context.newPage());
    await controlled.goto(`${bridge}/#control=${token}`);
    state = await waitForPage(controlled, 'the page to offer control', (s) => s.online &&
      s.buttons.length > 0);
    check('the token is gone from the address', state.href === `${bridge}/` &&
      !state.href.includes(token), state.href);
    check('the three pause buttons, no resume while not paused, no how-to line',
      JSON.stringify(state.buttons) === JSON.stringify(PAUSE_BUTTONS) && state.howto === null,
      state);

    // Each button, then what the service and the page say. Pausing while paused replaces the
    // pause.
    const steps = [
      { click: '暂停 1 小时', until: (since) => since + 3600 },
      { click: '恢复回传', paused: false },
      { click: '暂停到明天 08:00', until: (since) => tomorrowEight(since) },
      { click: '暂停直到恢复', until: () => null },
    ];
    for (const step of steps) {
      const before = await status();
      const clickedAt = Date.now() / 1000;
      await controlled.getByRole('button', { name: step.click, exact: true }).click();
      const after = await waitForValue(`the service to follow "${step.click}"`, status,
        (s) => (step.paused === false ? s.paused === null
          : s.paused !== null && JSON.stringify(s.paused) !== JSON.stringify(before.paused)));
      if (step.paused === false) {
        state = await waitForPage(controlled, 'the page to show the resume',
          (s) => s.pause === '回传未暂停');
        check(`"${step.click}": the page says not paused and offers the pause buttons again`,
          JSON.stringify(state.buttons) === JSON.stringify(PAUSE_BUTTONS), state);
        continue;
      }
      const { since, until } = after.paused;
      const expectedUntil = step.until(since);
      check(`"${step.click}": paused since the click, until ${expectedUntil}`,
        Math.abs(since - clickedAt) < 5 && (expectedUntil === null ? until === null
          : Math.abs(until - expectedUntil) < 2), { clickedAt, paused: after.paused });
      const now = Date.now() / 1000;
      const text = `回传已暂停（自 ${dayMinuteText(since, now)} 起，` +
        `${until === null ? '直到手动恢复' : `直到 ${dayMinuteText(until, now)}`}）`;
      state = await waitForPage(controlled, `the page to show "${text}"`, (s) => s.pause === text);
      check(`"${step.click}": the page says so and offers resume`,
        JSON.stringify(state.buttons) === JSON.stringify([...PAUSE_BUTTONS, '恢复回传']) &&
          state.message === null, state);
    }

    // ---- an export finished while paused waits, and goes once resumed
    phase('an export finished while paused');
    const created = await createHandoff(bridge, handoff('h-paused'));
    const made = created.json;
    check('a handoff', created.status === 201, created);
    const exportFile = path.join(made.exportDir, made.suggestedExportFileName);
    fs.writeFileSync(exportFile, Buffer.alloc(3000, 7));
    state = await waitForPage(controlled, 'the export to wait while paused',
      (s) => s.waiting.some((w) => w.path === exportFile && w.reason === '回传已暂停'));
    const waiting = (await status()).waiting.find((w) => w.file === exportFile);
    check('the service says it waits because returns are paused', waiting?.reason === 'paused',
      waiting);
    const uploads = await getJson(`${platform}/control/uploads`);
    check('nothing was sent to the platform', uploads.length === 0, uploads);
    await statusPictures(controlled, 'paused', SCREENSHOTS);
    state = await waitForPage(typed, 'the typed-in page to show the pause',
      (s) => s.pause.startsWith('回传已暂停（'));
    check('the page typed in shows the pause but still no button',
      state.buttons.length === 0 && state.howto === HOWTO, state);

    await controlled.getByRole('button', { name: '恢复回传', exact: true }).click();
    state = await waitForPage(controlled, 'the export to be returned once resumed',
      (s) => s.returned.includes(exportFile) && s.pause === '回传未暂停');
    // The waiting list is the watcher's last scan: the return may come before the next one.
    state = await waitForPage(controlled, 'the returned export to wait no more',
      (s) => !s.waiting.some((w) => w.path === exportFile));
    check('after resume the export was returned and waits no more',
      state.returned.includes(exportFile), state);

    // ---- the token stays for the tab, and only for it
    phase('a reload and a second tab');
    await controlled.reload();
    state = await waitForPage(controlled, 'the reloaded page', (s) => s.online &&
      s.buttons.length > 0);
    check('a reload keeps control, the address still without it',
      state.href === `${bridge}/` && JSON.stringify(state.buttons) ===
        JSON.stringify(PAUSE_BUTTONS), state);
    const other = watch(await context.newPage());
    await other.goto(`${bridge}/`);
    state = await waitForPage(other, 'another tab', (s) => s.online && s.upload !== '—');
    check('another tab of the same address has no control', state.buttons.length === 0 &&
      state.howto === HOWTO, state);
    await other.close();

    // ---- the service's other own name: its page there is its own page too
    phase('the page under localhost');
    const local = watch(await context.newPage());
    await local.goto(`http://localhost:${bridgePort}/#control=${token}`);
    await waitForPage(local, 'the page to offer control', (s) => s.online && s.buttons.length > 0);
    await local.getByRole('button', { name: '暂停 1 小时', exact: true }).click();
    state = await waitForPage(local, 'the pause', (s) => s.pause.startsWith('回传已暂停（'));
    check('under localhost the page pauses too', (await status()).paused !== null &&
      state.href === `http://localhost:${bridgePort}/`, state);
    await local.getByRole('button', { name: '恢复回传', exact: true }).click();
    await waitForPage(local, 'the resume', (s) => s.pause === '回传未暂停');
    check('and resumes', (await status()).paused === null);
    await local.close();

    // ---- a wrong token
    phase('the page opened with a wrong token');
    const wrong = watch(await context.newPage());
    await wrong.goto(`${bridge}/#control=guessed-${token.slice(0, 8)}`);
    await waitForPage(wrong, 'the page to offer control', (s) => s.online && s.buttons.length > 0);
    await wrong.getByRole('button', { name: '暂停直到恢复', exact: true }).click();
    state = await waitForPage(wrong, 'the refusal', (s) => s.message !== null);
    check('the refusal is said in Chinese, with how to reopen the page with control',
      state.message === REFUSED && state.buttons.length === 0 && state.howto === null, state);
    check('the service was not paused', (await status()).paused === null);
    await statusPictures(wrong, 'refused', SCREENSHOTS);

    // ---- the words for every limit and pause, from the page's own script
    phase('the words');
    const at = Date.UTC(2026, 4, 2, 6, 3, 0) / 1000; // 14:03 on 2 May in the test's zone
    const texts = await typed.evaluate(async (t) => {
      const { limitText, limitSourceText, pauseText } = await import('/status.js');
      return {
        limits: [0, 1024, 512 * 1024, 2048 * 1024, 1536 * 1024 * 1024].map(limitText),
        sources: [
          { source: 'setting', nextChangeAt: null },
          { source: 'schedule', nextChangeAt: t + 5 * 3600 - 180 },
          { source: 'setting', nextChangeAt: t + 18 * 3600 - 180 },
          { source: 'schedule', nextChangeAt: t + 3 * 86400 },
        ].map((l) => limitSourceText(l, t)),
        pauses: [
          null,
          { since: t - 60, until: null },
          { since: t, until: t + 3600 },
          { since: t - 86400, until: t + 18 * 3600 - 180 },
        ].map((p) => pauseText(p, t)),
      };
    }, at);
    const expected = {
      limits: ['不限速', '1.0 KB/s', '512 KB/s', '2.0 MB/s', '1.5 GB/s'],
      sources: ['设置', '时间表（19:00 起改变）', '设置（明天 08:00 起改变）',
        '时间表（2026-05-05 14:03 起改变）'],
      pauses: ['回传未暂停', '回传已暂停（自 今天 14:02 起，直到手动恢复）',
        '回传已暂停（自 今天 14:03 起，直到 今天 15:03）',
        '回传已暂停（自 2026-05-01 14:03 起，直到 明天 08:00）'],
    };
    check('every limit and pause in plain Chinese',
      JSON.stringify(texts) === JSON.stringify(expected), { texts, expected });

    check('no error on any page', errors.length === 0, errors);
  } finally {
    await context.close();
  }
}

await runInSandbox(RUN_DEADLINE_MS, run);

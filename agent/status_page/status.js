// The bridge's status page. Reads GET /v1/status and GET /health of the service that served it
// once a second and shows what it does: the transfer limits in force and whether returns are
// paused, transfers with their progress, exports that wait and why, the last returns. Every text
// from the service reaches the page through textContent, never as markup: file names and error
// texts come from outside.
//
// Opened with #control=<token> (the settings program does so), the page may also pause and resume
// returns: it keeps the token for the tab, takes it out of the address and sends it in
// X-Bridge-Control with POST /v1/pause and POST /v1/resume. Without a token it only reads.

const POLL_MS = 1000;
const REQUEST_TIMEOUT_MS = 5000;
const RETURNED_SHOWN = 10;

const REASONS = {
  unstable: '等待文件写完',
  no_handoff: '找不到对应的交接',
  over_limit: '超过上传上限',
  upload_failed: '上传失败',
  manifest_unreadable: '交接清单无法读取',
  no_handoff_token: '无法回传：此交接没有回传令牌，请在平台上重新发起交接',
  paused: '回传已暂停',
};

const WATCH_MODES = { hints: '系统变更通知', polling: '定时扫描' };

const LIMIT_SOURCES = { setting: '设置', schedule: '时间表' };

// Said when the service refuses the token; the page itself says how to get control when it has
// none (#control-howto).
const CONTROL_REFUSED = '桥接服务拒绝了暂停或恢复：本页的控制令牌无效。' +
  '请从 TSLY 剪映桥接设置 中点击“查看桥接状态”重新打开此页。';
// The tab's control token in sessionStorage.
const CONTROL_KEY = 'bridge-control-token';
// What each control button asks of the service.
const CONTROL_ACTIONS = {
  'pause-hour': { path: '/v1/pause', body: { minutes: 60 } },
  'pause-tomorrow': { path: '/v1/pause', body: { until: 'tomorrow' } },
  pause: { path: '/v1/pause', body: {} },
  resume: { path: '/v1/resume', body: {} },
};

// ------------------------------------------------------------------------------ texts

// A byte count in binary units, as the system's file manager shows sizes: "512 B", "3.8 MB".
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} B`;
  return `${value.toFixed(value < 100 ? 1 : 0)} ${units[unit]}`;
}

// A span of time in words, to the second below an hour: "45 秒", "3 分 20 秒", "2 小时 5 分".
export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
  return `${Math.floor(s / 86400)} 天 ${Math.floor((s % 86400) / 3600)} 小时`;
}

const two = (n) => String(n).padStart(2, '0');

// A time (seconds since the epoch) as the local clock shows it: "14:03:22".
export function clockTime(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// A time to the minute as the local clock shows it: "19:00".
export function minuteTime(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// A time to the minute with its day: "今天 14:03", "明天 08:00", or "2024-05-02 14:03" on
// another day than today or tomorrow of `now`.
export function dayMinute(epochSeconds, nowSeconds) {
  const d = new Date(epochSeconds * 1000);
  const today = new Date(nowSeconds * 1000);
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  if (d.toDateString() === today.toDateString()) return `今天 ${minuteTime(epochSeconds)}`;
  if (d.toDateString() === tomorrow.toDateString()) return `明天 ${minuteTime(epochSeconds)}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${minuteTime(epochSeconds)}`;
}

// A time with its day: "今天 14:03:22", or "2024-05-02 14:03:22" on another day than `now`.
export function dayTime(epochSeconds, nowSeconds) {
  const d = new Date(epochSeconds * 1000);
  const today = new Date(nowSeconds * 1000);
  const clock = clockTime(epochSeconds);
  if (d.toDateString() === today.toDateString()) return `今天 ${clock}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock}`;
}

// Why an export waits, in plain words.
export function reasonText(entry) {
  if (entry.reason === 'upload_failed') {
    let text = REASONS.upload_failed;
    if (entry.lastError) text += `：${entry.lastError}`;
    const more = [];
    if (Number.isInteger(entry.attempts) && entry.attempts > 0) more.push(`第 ${entry.attempts} 次`);
    if (Number.isFinite(entry.nextTryAt)) more.push(`下次重试 ${clockTime(entry.nextTryAt)}`);
    return more.length > 0 ? `${text}，${more.join('，')}` : text;
  }
  if (entry.reason === 'over_limit') {
    if (!Number.isFinite(entry.limitBytes)) return REASONS.over_limit;
    if (entry.limitBytes < 0) return `${REASONS.over_limit}（上传已关闭）`;
    return `${REASONS.over_limit}（${formatBytes(entry.limitBytes)}）`;
  }
  return REASONS[entry.reason] ?? `等待中（${entry.reason}）`;
}

// A transfer limit in bytes per second: "不限速" for 0, else in binary units, "2.0 MB/s".
export function limitText(bytesPerSecond) {
  if (bytesPerSecond === 0) return '不限速';
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond < 0) return '—';
  return `${formatBytes(bytesPerSecond)}/s`;
}

// Where the limits in force come from and when they change next: "设置",
// "时间表（19:00 起改变）", "设置（明天 08:00 起改变）".
export function limitSourceText(limits, nowSeconds) {
  const source = LIMIT_SOURCES[limits.source] ?? String(limits.source ?? '—');
  if (!Number.isFinite(limits.nextChangeAt)) return source;
  const when = new Date(limits.nextChangeAt * 1000).toDateString() ===
    new Date(nowSeconds * 1000).toDateString()
    ? minuteTime(limits.nextChangeAt)
    : dayMinute(limits.nextChangeAt, nowSeconds);
  return `${source}（${when} 起改变）`;
}

// Whether returns are paused, since when and until when: "回传未暂停",
// "回传已暂停（自 今天 14:03 起，直到手动恢复）", "回传已暂停（自 今天 14:03 起，直到 明天 08:00）".
export function pauseText(paused, nowSeconds) {
  if (!paused) return '回传未暂停';
  const parts = [];
  if (Number.isFinite(paused.since)) parts.push(`自 ${dayMinute(paused.since, nowSeconds)} 起`);
  parts.push(Number.isFinite(paused.until) ? `直到 ${dayMinute(paused.until, nowSeconds)}` : '直到手动恢复');
  return `${REASONS.paused}（${parts.join('，')}）`;
}

// What a transfer's counts say at `now`: the share done (null while the size is not known),
// the mean rate since it began and the time left at that rate (null when not known yet).
export function transferFigures(transfer, nowSeconds) {
  const done = transfer.bytesDone;
  const total = transfer.bytesTotal;
  const elapsed = nowSeconds - transfer.startedAt;
  const rate = elapsed >= 0.5 && done > 0 ? done / elapsed : null;
  let fraction = null;
  if (total === 0) fraction = 1;
  else if (total > 0) fraction = Math.min(1, done / total);
  const left = total !== null && rate !== null ? Math.max(0, (total - done) / rate) : null;
  return { done, total, fraction, rate, left };
}

// The last part of a path, Windows or POSIX.
function baseName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
}

// ------------------------------------------------------------------------------ page parts

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function fileHead(path, aside) {
  const head = el('div', 'item-head');
  head.append(el('span', 'name', baseName(path)));
  if (aside !== undefined) head.append(el('span', 'aside', aside));
  return head;
}

function transferItem(transfer, path, nowSeconds) {
  const f = transferFigures(transfer, nowSeconds);
  const item = el('li', 'item transfer');
  item.append(fileHead(path, f.fraction === null ? '' : `${Math.floor(f.fraction * 100)}%`));
  const bar = el('progress');
  bar.max = 1000;
  if (f.fraction !== null) bar.value = Math.round(f.fraction * 1000);
  bar.setAttribute('aria-label', baseName(path));
  item.append(bar);
  const meta = el('div', 'meta');
  meta.append(
    el('span', 'bytes', f.total === null
      ? `${formatBytes(f.done)}（总大小未知）`
      : `${formatBytes(f.done)} / ${formatBytes(f.total)}`),
    el('span', 'rate', f.rate === null ? '速度计算中' : `${formatBytes(f.rate)}/s`),
    el('span', 'left', f.left !== null ? `剩余约 ${formatDuration(f.left)}`
      : f.total === null ? '剩余时间未知' : '剩余时间计算中'),
  );
  item.append(meta);
  item.append(el('div', 'path', path));
  return item;
}

function waitingItem(entry) {
  const item = el('li', `item waiting reason-${entry.reason}`);
  item.append(fileHead(entry.file));
  item.append(el('div', 'reason', reasonText(entry)));
  item.append(el('div', 'meta', `等待自 ${clockTime(entry.since)}`));
  item.append(el('div', 'path', entry.file));
  return item;
}

function returnedItem(entry, nowSeconds) {
  const item = el('li', 'item returned');
  item.append(fileHead(entry.file, Number.isFinite(entry.bytes) ? formatBytes(entry.bytes) : ''));
  const meta = el('div', 'meta');
  meta.append(el('span', 'at', `交回于 ${dayTime(entry.at, nowSeconds)}`),
    el('span', 'handoff', `交接 ${entry.handoffId}`));
  item.append(meta);
  item.append(el('div', 'path', entry.file));
  return item;
}

// ------------------------------------------------------------------------------ rendering

const $ = (id) => document.getElementById(id);

// Shows `items` in the list of section `id`, hiding the section when there are none. With
// `key`, the list is rebuilt only when the key changed, so a text the user selects stays.
const shownKeys = new Map();
function showList(id, items, key) {
  const section = $(id);
  section.hidden = items.length === 0;
  if (key !== undefined && shownKeys.get(id) === key) return;
  shownKeys.set(id, key);
  section.querySelector('.items').replaceChildren(...items);
}

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) node.textContent = text;
}


function render(status, health, nowSeconds) {
  setText('version', health.version ?? '—');
  setText('workspace', health.workspaceDir ?? '—');
  const watcher = status.watcher ?? {};
  let mode = WATCH_MODES[watcher.mode] ?? String(watcher.mode ?? '—');
  if (Number.isFinite(watcher.lastScanAt)) mode += `（上次扫描 ${clockTime(watcher.lastScanAt)}）`;
  setText('watcher', mode);
  setText('started', Number.isFinite(status.startedAt)
    ? `${dayTime(status.startedAt, nowSeconds)}（已运行 ${formatDuration(nowSeconds - status.startedAt)}）`
    : '—');

  const limits = status.limits ?? null;
  setText('limit-upload', limits ? limitText(limits.uploadBytesPerSecond) : '—');
  setText('limit-download', limits ? limitText(limits.downloadBytesPerSecond) : '—');
  setText('limit-source', limits ? limitSourceText(limits, nowSeconds) : '—');
  lastPaused = status.paused ?? null;
  setText('pause', 'paused' in status ? pauseText(lastPaused, nowSeconds) : '—');
  $('transfer').classList.toggle('paused', lastPaused !== null);
  renderControl();

  const downloads = status.downloads ?? [];
  const uploads = status.uploads ?? [];
  const waiting = status.waiting ?? [];
  const returned = status.returned ?? [];
  showList('downloads', downloads.map((t) => transferItem(t, t.sourcePath, nowSeconds)));
  showList('uploads', uploads.map((t) => transferItem(t, t.file, nowSeconds)));
  showList('waiting', waiting.map(waitingItem), JSON.stringify(waiting));
  const shown = returned.slice(0, RETURNED_SHOWN).map((r) => returnedItem(r, nowSeconds));
  if (returned.length > RETURNED_SHOWN) {
    shown.push(el('li', 'more', `另有 ${returned.length - RETURNED_SHOWN} 条较早的交回记录`));
  }
  showList('returned', shown, JSON.stringify([returned, new Date(nowSeconds * 1000).toDateString()]));
  $('empty').hidden =
    downloads.length + uploads.length + waiting.length + returned.length > 0;
}

// ------------------------------------------------------------------------------ control

// The control token: taken from #control=<token> in the address when the page was opened so,
// else the one this tab kept. A token that could not be sent in a header is not taken.
let controlToken = null;
let controlBusy = false;
let lastPaused = null;

function takeControlToken() {
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  const given = fragment.get('control');
  if (given !== null) {
    // Out of the address bar, its history entry and any bookmark made from now on.
    history.replaceState(history.state, '', `${location.pathname}${location.search}`);
  }
  let kept = null;
  try {
    if (given !== null) sessionStorage.setItem(CONTROL_KEY, given);
    kept = sessionStorage.getItem(CONTROL_KEY);
  } catch (error) {
    kept = given; // storage switched off: the token lasts as long as the page
  }
  return kept !== null && /^[A-Za-z0-9_-]{1,512}$/.test(kept) ? kept : null;
}

function dropControlToken() {
  controlToken = null;
  try {
    sessionStorage.removeItem(CONTROL_KEY);
  } catch (error) {
    // nothing kept
  }
}

function showControlMessage(text) {
  const message = $('control-message');
  message.textContent = text ?? '';
  message.hidden = text === null;
}

// The buttons with a token, resume only while paused; else the line that says how to get them.
function renderControl() {
  const buttons = $('control-buttons');
  buttons.hidden = controlToken === null;
  buttons.querySelector('[data-action="resume"]').hidden = !lastPaused;
  for (const button of buttons.querySelectorAll('button')) button.disabled = controlBusy;
  $('control-howto').hidden = controlToken !== null || !$('control-message').hidden;
}

async function sendControl(action) {
  const { path, body } = CONTROL_ACTIONS[action];
  controlBusy = true;
  renderControl();
  let response = null;
  try {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    try {
      response = await fetch(path, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Bridge-Control': controlToken },
        body: JSON.stringify(body),
        signal: abort.signal,
      });
    } finally {
      clearTimeout(timer);
    }
  } catch (error) {
    showControlMessage('暂停或恢复没有完成：无法连接桥接服务。');
  }
  controlBusy = false;
  if (response !== null) {
    if (response.ok) {
      showControlMessage(null);
    } else if (response.status === 403) {
      dropControlToken();
      showControlMessage(CONTROL_REFUSED);
    } else {
      showControlMessage(`暂停或恢复没有完成：HTTP ${response.status}。`);
    }
  }
  renderControl();
  await update();
}

function setUpControl() {
  controlToken = takeControlToken();
  $('control-buttons').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (button && controlToken !== null && !controlBusy) sendControl(button.dataset.action);
  });
  renderControl();
}

// ------------------------------------------------------------------------------ polling

async function getJson(path) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(path, { cache: 'no-store', signal: abort.signal });
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

let lastSuccess = null;

function showOnline(nowSeconds) {
  lastSuccess = nowSeconds;
  document.body.dataset.state = 'online';
  $('offline').hidden = true;
  setText('updated', `每秒自动更新 · 最后更新 ${clockTime(nowSeconds)}`);
}

function showOffline() {
  document.body.dataset.state = 'offline';
  const notice = $('offline');
  notice.textContent = lastSuccess === null
    ? '无法连接桥接服务。桥接程序可能没有运行；它运行后本页会自动更新。'
    : `桥接服务没有应答（自 ${clockTime(lastSuccess)} 起）。桥接程序可能已经停止运行；它恢复后本页会自动更新。`;
  notice.hidden = false;
  setText('updated', lastSuccess === null ? '未连接' : `最后更新 ${clockTime(lastSuccess)}`);
}

// Reads the service once and shows what it said. A control request updates at once, beside the
// polls; an answer older than one already shown is dropped.
let updatesAsked = 0;
let updateShown = 0;
async function update() {
  const asked = ++updatesAsked;
  let answers;
  try {
    answers = await Promise.all([getJson('/v1/status'), getJson('/health')]);
  } catch (error) {
    if (asked > updateShown) showOffline();
    return;
  }
  if (asked < updateShown) return;
  updateShown = asked;
  const now = Date.now() / 1000;
  try {
    render(answers[0], answers[1], now);
  } finally {
    showOnline(now);
  }
}

async function poll() {
  try {
    await update();
  } finally {
    setTimeout(poll, POLL_MS);
  }
}

if (typeof document !== 'undefined' && document.getElementById('board')) {
  document.body.dataset.state = 'connecting';
  setUpControl();
  poll();
}

// Velmora Connect page script: state, routing, views, actions and dialogs.
//
// What this page expects of the desktop shell: before any page script runs, the shell defines
// one global object, `window.__VELMORA__`, with two functions.
//
//   __VELMORA__.invoke(command, args) → Promise
//     command: an application command name ("get_snapshot", "set_lang", "open_site",
//       "link_start", "link_cancel", "list_models", "connect_tool", "disconnect", "remove_all",
//       "unlink", "quit_info", "quit", "hide_window").
//     args: a plain object of named text arguments, {} when the command takes none
//       ({lang}, {path}, {tool}, {tool, model}).
//     Resolves with the command's JSON result (null when it carries nothing); rejects with the
//     command's error text as a plain string (for example "offline_unlink").
//
//   __VELMORA__.listen(event, handler) → anything (not used)
//     Registers handler for every later event of that name; handler receives one object whose
//     `payload` member holds the event's JSON payload:
//       "link"            {status: "linked"|"network"|"key_limit"|"denied"|"expired", detail: text|null}
//       "health"          {health: {state: "connected", balance_micro, unlimited}
//                                | {state: "low_balance", balance_micro}
//                                | {state: "unlinked"} | {state: "offline", error} | null,
//                          failures: number}
//       "close-requested", "quit-requested", "state-changed"   null
//
// The page needs nothing else from the shell; links open through the "open_site" command.

const bridge = window.__VELMORA__;
const invoke = (command, args) => bridge.invoke(command, args || {});

// ---- Page state -------------------------------------------------------------------------------

let snap = null;
let lang = 'fa';
let view = 'welcome';
let tool = null;
let models = null;
let modelsError = false;
let chosen = null;
let company = null;
let link = { phase: 'idle' }; // once started also `opener`: where the focus goes back on a cancel
let busy = false;
let errorText = '';
let copied = false;
let lastView = null;
let copiedTimer = 0;
let errorView = null; // the view that showed errorText first: welcome and tool show only that
let modelsLoad = 0; // number of the latest list_models call; older replies are dropped
let dialog = null; // {buttons, first, opener} of the open dialog
let acting = null; // {focusTo} of the latest action while it runs (see placeFocus)
let byKeys = false; // the user's last input was a key rather than the pointer

const app = document.getElementById('app');
const modal = document.getElementById('modal');
const modalCard = modal.querySelector('.modal-card');

// ---- Texts, digits and escaping ---------------------------------------------------------------

function lookup(key) {
  const table = Object.hasOwn(STRINGS, lang) ? STRINGS[lang] : null;
  if (table && Object.hasOwn(table, key)) return table[key];
  if (Object.hasOwn(STRINGS.en, key)) return STRINGS.en[key];
  return key;
}

function fill(text, vars) {
  for (const [name, value] of Object.entries(vars || {})) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

function t(key, vars) {
  return fill(lookup(key), vars);
}

// Values are markup already (a price element, a code element); only the text is escaped.
function th(key, vars) {
  return fill(esc(lookup(key)), vars);
}

const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';

function digits(value) {
  const text = String(value);
  if (lang !== 'fa') return text;
  return text.replace(/[0-9.,]/g, (c) => (c === '.' ? '٫' : c === ',' ? '٬' : FA_DIGITS[c]));
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function applyLang() {
  const root = document.documentElement;
  root.lang = lang;
  root.dir = lang === 'fa' ? 'rtl' : 'ltr';
  const langBtn = document.getElementById('langBtn');
  langBtn.textContent = t('switchLang');
  langBtn.setAttribute('aria-label', t('switchLangLabel'));
  langBtn.lang = lang === 'fa' ? 'en' : 'fa';
  const themeBtn = document.getElementById('themeBtn');
  themeBtn.setAttribute('aria-label', t('theme'));
  themeBtn.title = t('theme');
}

// ---- Money, counts and companies --------------------------------------------------------------

function usd(micro, decimals) {
  const dollars = micro / 1000000;
  const places = decimals ?? (dollars >= 1 ? 2 : dollars >= 0.01 ? 3 : 4);
  let text = dollars.toFixed(places);
  if (text.includes('.')) text = text.replace(/0+$/, '').replace(/\.$/, '');
  return '$' + text;
}

function money(micro, decimals) {
  return `<span class="price">${esc(digits(usd(micro, decimals)))}</span>`;
}

function countText(n) {
  return t(n === 1 ? 'modelCountOne' : 'modelCount', { n: digits(n) });
}

const PROVIDERS = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  google: 'Google',
  xai: 'xAI',
  deepseek: 'DeepSeek',
  mistral: 'Mistral',
  meta: 'Meta',
  qwen: 'Qwen',
  moonshot: 'Moonshot',
};

function providerName(id) {
  if (Object.hasOwn(PROVIDERS, id)) return PROVIDERS[id];
  const text = String(id ?? '');
  return text ? text[0].toUpperCase() + text.slice(1) : '?';
}

// The core orders the choices so that each provider's models stand together, cheapest first.
function companyGroups() {
  const groups = [];
  for (const choice of models?.choices ?? []) {
    const last = groups[groups.length - 1];
    if (last && last.provider === choice.provider) last.choices.push(choice);
    else groups.push({ provider: choice.provider, choices: [choice] });
  }
  return groups;
}

function toolInfo(id) {
  return snap?.tools?.find((x) => x.id === id) ?? { id, name: id, command: id };
}

// ---- Shared pieces of the views ---------------------------------------------------------------

const ICONS = {
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 7.8h.01"/>',
  alert:
    '<path d="M10.3 3.9 2.4 17.5a2 2 0 0 0 1.7 3h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 16.8h.01"/>',
  terminal: '<path d="m5 7 5 5-5 5M12 18h7"/>',
  key: '<circle cx="7.5" cy="15.5" r="4"/><path d="m10.4 12.6 9.1-9.1M16 6.5l2.5 2.5M13.5 9l2 2"/>',
  wifi: '<path d="m2 2 20 20M8.5 16.1a5 5 0 0 1 7 0M5 12.6a10 10 0 0 1 4.5-2.6M16.6 10.4a10 10 0 0 1 2.4 2.2M1.8 8.7a15 15 0 0 1 4.4-2.8M10.4 4.6A15 15 0 0 1 22.2 8.7M12 19.8h.01"/>',
  copy: '<rect x="9" y="9" width="12" height="12" rx="2.5"/><path d="M5 15h-.5A1.5 1.5 0 0 1 3 13.5v-9A1.5 1.5 0 0 1 4.5 3h9A1.5 1.5 0 0 1 15 4.5V5"/>',
  check: '<path d="M20 6 9 17l-5-5"/>',
};

function ico(name) {
  return `<svg class="ico" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name]}</svg>`;
}

function ltr(text) {
  return `<bdi dir="ltr">${esc(text)}</bdi>`;
}

function steps(n) {
  let bars = '';
  for (let i = 1; i <= 4; i++) bars += `<span${i <= n ? ' class="on"' : ''}></span>`;
  return `<div class="steps" aria-hidden="true">${bars}</div>`;
}

function logo(id, small) {
  const mark = Object.hasOwn(LOGOS, id) ? LOGOS[id] : null;
  const size = small ? 15 : 18;
  const inner = mark
    ? `<svg viewBox="0 0 24 24" width="${size}" height="${size}" fill="currentColor" fill-rule="evenodd">${mark}</svg>`
    : `<span class="logo-letter">${esc(providerName(id).charAt(0))}</span>`;
  return `<span class="logo${small ? ' sm' : ''}" aria-hidden="true">${inner}</span>`;
}

function note(kind, icon, title, body, attrs) {
  const head = icon ? `<span class="note-ico">${ico(icon)}</span>` : '';
  const bold = title ? `<b class="note-title">${esc(title)}</b>` : '';
  return `<div class="note${kind ? ' ' + kind : ''}"${attrs || ''}>${head}<div class="note-body">${bold}${body}</div></div>`;
}

function p(key, vars) {
  return `<p>${esc(t(key, vars))}</p>`;
}

function intro(titleKey, subKey, centred) {
  return `<div class="intro${centred ? ' centred' : ''}"><h1 tabindex="-1">${esc(t(titleKey))}</h1><p class="sub">${esc(t(subKey))}</p></div>`;
}

function backBtn(act, labelKey) {
  const label = esc(t(labelKey));
  return `<button class="back" type="button" data-act="${act}" aria-label="${label}" title="${label}"><svg class="arrow" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M19 12H5M11 18l-6-6 6-6"/></svg>${esc(t('back'))}</button>`;
}

function accountBar() {
  return `<div class="account-bar"><span class="account">${esc(t('account'))}: ${ltr(snap.email ?? '')}</span><button class="btn outline-danger" type="button" data-act="unlink">${esc(t('unlinkAccount'))}</button></div>`;
}

function errorLine() {
  return errorText ? `<p class="error-line" role="alert">${esc(t('error', { msg: errorText }))}</p>` : '';
}

// The welcome and tool views show an error only where the failed action left the user, never
// one carried over from another view by an event.
function ownErrorLine() {
  return errorView === view ? errorLine() : '';
}

function waitingLine(text) {
  return `<div class="waiting"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></div>`;
}

function button(kind, act, text, extra) {
  return `<button class="btn ${kind}" type="button" data-act="${act}"${extra || ''}>${esc(text)}</button>`;
}

function statusPill() {
  const health = snap.health;
  let kind = '';
  let key = 'stChecking';
  if (health?.state === 'connected') [kind, key] = ['ok', 'stConnected'];
  else if (health?.state === 'low_balance') [kind, key] = ['warn', 'stLow'];
  else if (health?.state === 'unlinked') [kind, key] = ['bad', 'stUnlinked'];
  else if (health?.state === 'offline') [kind, key] = snap.failures >= 3 ? ['bad', 'stOffline'] : ['warn', 'stReconnecting'];
  return `<span class="pill${kind ? ' ' + kind : ''}"><span class="dot"></span>${esc(t(key))}</span>`;
}

function balanceBox() {
  const health = snap?.health;
  if (health?.state !== 'connected' && health?.state !== 'low_balance') return '';
  const low = health.state === 'low_balance';
  const amount = !low && health.unlimited ? esc(t('unlimited')) : money(health.balance_micro, 2);
  const lowLine = low ? `<div class="low-line">${ico('alert')}<span>${esc(t('lowBalance'))}</span></div>` : '';
  return `<div class="balance${low ? ' low' : ''}"><div class="balance-row"><span>${esc(t('balance'))}: <b>${amount}</b></span>${button(low ? 'primary sm' : 'ghost sm', 'open', t('topUp'), ' data-path="/dashboard#billing"')}</div>${lowLine}</div>`;
}

// ---- Views ------------------------------------------------------------------------------------

function renderWelcome() {
  const phase = link.phase;
  let out = steps(1);
  if (phase === 'idle' || phase === 'failed' || phase === 'starting') {
    out += intro('welcomeTitle', 'welcomeSub', true);
    out += '<ol class="welcome-list">';
    for (let i = 1; i <= 4; i++) out += `<li>${esc(t('step' + i))}</li>`;
    out += '</ol>';
    // The failure note and the hint sit 12 px from the button, closer than the screen's rhythm.
    if (phase === 'failed') out += note('danger', 'alert', '', esc(t('linkFailed')));
    out += ownErrorLine();
    out +=
      phase === 'starting'
        ? button('primary block', 'link', t('starting'), ' disabled')
        : button('primary block', 'link', t('linkBtn'), phase === 'failed' ? ' style="margin-top:12px"' : '');
    out += note('info', 'info', '', esc(t('linkHint')), ' style="margin-top:12px"');
    return out;
  }
  out += intro('confirmTitle', 'confirmSub', true);
  if (phase === 'denied' || phase === 'expired') {
    out += ownErrorLine();
    out += note('warn', 'alert', '', `${esc(t(phase))}<br>${button('primary block', 'link', t('retry'))}`);
    return out;
  }
  const code = link.user_code ?? '';
  out += `<div class="device-code" dir="ltr" aria-label="${esc(code)}">${esc(code)}</div>`;
  out += waitingLine(t('waiting'));
  if (phase === 'key_limit') {
    out += note('warn', 'key', '', `${esc(t('keyLimit'))}<div class="note-actions">${button('ghost sm', 'open', t('openKeys'), ' data-path="/dashboard#keys"')}</div>`);
  } else if (phase === 'network') {
    out += note('', 'wifi', '', esc(t('netWait')));
  }
  out += ownErrorLine();
  out += `<div class="row" style="margin-top:18px">${button('ghost', 'reopen', t('reopen'))}${button('ghost', 'link-cancel', t('cancel'))}</div>`;
  return out;
}

function renderTool() {
  let out = `<div class="nav">${steps(2)}${snap.connection ? backBtn('back-connected', 'backToConnected') : ''}</div>`;
  out += accountBar();
  out += intro('toolTitle', 'toolSub');
  out += '<div class="cards">';
  for (const x of snap.tools ?? []) {
    const badge = x.installed
      ? `<span class="badge ok">${esc(t('installed'))}</span>`
      : `<span class="badge">${esc(t('notFound'))}</span>`;
    out += `<button class="choice tool-card" type="button" data-act="pick-tool" data-id="${esc(x.id)}" aria-pressed="${x.id === tool}">${logo(x.id)}<span class="choice-title">${ltr(x.name)}${badge}</span><span class="choice-desc">${esc(t('desc-' + x.id))}</span></button>`;
  }
  out += '</div>';
  if (tool !== null && !toolInfo(tool).installed) out += note('', 'info', '', esc(t('notFoundNote')));
  if (snap.stored_in === 'file') out += note('warn', 'key', '', esc(t('fileStore')));
  out += ownErrorLine();
  out += button('primary block', 'to-models', t('next'), tool === null ? ' disabled' : '');
  if (snap.installed && !snap.connection) {
    out += `<p class="hint centred">${esc(t('removeHint'))} ${button('link-btn', 'remove-all', t('removeAll'))}</p>`;
  }
  return out;
}

function modelRow(choice, first) {
  const task = choice.estimate.task_micro;
  const price = task !== 0 ? `<span class="price">${esc(digits(usd(task)))}</span>` : `<span class="free">${esc(t('free'))}</span>`;
  const badge = first ? `<span class="badge cheap">${esc(t('cheapest'))}</span>` : '';
  const meta = `<code class="slug" dir="ltr">${esc(choice.slug)}</code> · ${esc(t('input'))} ${money(choice.input_price)} / ${esc(t('output'))} ${money(choice.output_price)} ${esc(t('perMillion'))}`;
  const perDollar = digits(new Intl.NumberFormat('en-US').format(choice.estimate.tasks_per_dollar));
  const taskLine = task !== 0 ? `${th('taskCost', { cost: money(task) })} · ${th('perDollar', { n: perDollar })}` : esc(t('freeNote'));
  return `<button class="choice model-card" type="button" data-act="pick-model" data-slug="${esc(choice.slug)}" aria-pressed="${choice.slug === chosen}"><span class="model-top"><span class="choice-title">${ltr(choice.name)}${badge}</span>${price}</span><span class="model-meta">${meta}</span><span class="model-task">${taskLine}</span></button>`;
}

function renderModels() {
  const groups = companyGroups();
  const open = company === null ? null : (groups.find((g) => g.provider === company) ?? null);
  let out = `<div class="nav">${steps(3)}${open ? backBtn('back-companies', 'backToCompanies') : backBtn('back-tool', 'backToTool')}</div>`;
  out += intro('modelTitle', open ? 'modelSub' : 'companySub');
  out += balanceBox();
  if (modelsError) {
    out += note('danger', 'alert', '', esc(t('modelsFailed')));
    out += button('ghost block', 'to-models', t('retry'));
  } else if (models === null) {
    out += waitingLine('…');
  } else if (groups.length === 0) {
    out += note('', 'info', '', esc(t('noModels')));
  } else if (!open) {
    out += '<div class="companies">';
    for (const g of groups) {
      const current = g.choices.some((c) => c.slug === chosen);
      const task = g.choices[0].estimate.task_micro;
      const from = task !== 0 ? th('fromPerTask', { cost: money(task) }) : esc(t('free'));
      out += `<button class="choice company" type="button" data-act="pick-company" data-id="${esc(g.provider)}"${current ? ' aria-current="true"' : ''}>${logo(g.provider)}<span class="company-name">${ltr(providerName(g.provider))}</span><span class="count">${esc(countText(g.choices.length))}</span><span class="from">${from}</span></button>`;
    }
    out += '</div>';
  } else {
    out += `<div class="company-head">${logo(open.provider, true)}<b>${ltr(providerName(open.provider))}</b><span class="count">${esc(countText(open.choices.length))}</span></div>`;
    out += '<div class="cards">';
    open.choices.forEach((c, i) => (out += modelRow(c, i === 0)));
    out += '</div>';
  }
  if (models !== null && !modelsError) {
    const k = (n) => digits(n / 1000);
    out += `<p class="hint">${esc(t('assumption', { in: k(models.input_tokens), cached: k(models.cached_tokens), out: k(models.output_tokens) }))}</p>`;
  }
  out += errorLine();
  if (open) {
    const name = toolInfo(tool).name;
    out += `<div class="row">${button('primary block', 'connect', t('connectBtn', { tool: name }), chosen === null || busy ? ' disabled' : '')}</div>`;
  }
  return out;
}

function renderConnected() {
  const conn = snap.connection;
  const name = conn.tool_name;
  const health = snap.health;
  let out = steps(4) + accountBar();
  out += `<div class="title-row"><h1 tabindex="-1">${th('connectedTitle', { tool: ltr(name) })}</h1>${statusPill()}</div>`;
  out += `<p class="sub">${th('connectedSub', { tool: ltr(name), model: ltr(conn.model) })}</p>`;
  if (health?.state === 'offline' && snap.failures >= 3) out += note('warn', 'wifi', '', esc(t('offlineNote')));
  if (health?.state === 'unlinked') {
    out += note('danger', 'key', t('unlinkedTitle'), `<p>${esc(t('unlinkedNote'))}</p>${button('primary block', 'relink', t('relink'))}`);
  }
  if (conn.conflicts?.length) {
    const file = '<code dir="ltr">~/.claude/settings.json</code>';
    const chips = conn.conflicts.map((c) => `<code class="chip" dir="ltr">${esc(c)}</code>`).join('');
    out += note('danger', 'alert', t('conflictTitle'), `<p>${th('conflicts', { file })}</p><div class="chips">${chips}</div><p>${esc(t('conflictFix'))}</p>`, ' role="alert"');
  }
  out += balanceBox();
  const cmd = conn.command;
  const copyBtn = `<button class="term-copy" type="button" data-act="copy-cmd" data-cmd="${esc(cmd)}">${ico(copied ? 'check' : 'copy')}<span>${esc(t(copied ? 'copied' : 'copy'))}</span></button>`;
  out += '<div class="stack">';
  out += `<p class="lead">${esc(t('howStart'))}</p>`;
  out += `<div class="term" dir="ltr"><div class="term-bar"><span class="dots"><i></i><i></i><i></i></span><span class="term-title">${esc(t('terminal'))}</span>${copyBtn}</div><div class="term-line"><span class="prompt">$ </span><span class="cmd">${esc(cmd)}</span><span class="cursor"></span></div></div>`;
  const own = conn.own_home ? ' ' + esc(t('ownHome', { tool: name })) : '';
  out += note('info', 'terminal', t('newTerminalsTitle'), esc(t('newTerminals')) + own);
  out += note('warn', 'info', t('keepOpenTitle'), esc(t('keepOpen', { tool: name })));
  out += `<div class="details"><h2>${esc(t('details'))}</h2><div class="drow"><span>${esc(t('tool'))}</span>${ltr(name)}</div><div class="drow"><span>${esc(t('model'))}</span><code class="chip" dir="ltr">${esc(conn.model)}</code></div><div class="drow"><span>${esc(t('relay'))}</span><code class="chip" dir="ltr">127.0.0.1:${esc(snap.relay_port)}</code></div></div>`;
  out += '</div>';
  out += errorLine();
  out += '<div class="stack buttons">';
  out += button('ghost block', 'change-model', t('changeModel'));
  out += button('ghost block', 'hide', t('hideTray'));
  out += button('danger block', 'disconnect', t('disconnect', { tool: name }), busy ? ' disabled' : '');
  out += `<p class="hint centred">${esc(t('disconnectHint'))}</p>`;
  out += '</div>';
  return out;
}

const VIEWS = { welcome: renderWelcome, tool: renderTool, models: renderModels, connected: renderConnected };

// ---- Routing and rendering --------------------------------------------------------------------

function route() {
  if (!snap.linked) view = 'welcome';
  else if (snap.connection) view = 'connected';
  else if (view === 'welcome' || view === 'connected') view = 'tool';
  render();
}

// The snapshot can change under any view (a failed command, an event): only the welcome view
// can be drawn without an account, and only the connected view needs a connection.
function drawableView() {
  if (!snap?.linked) return 'welcome';
  if (view === 'connected' && !snap.connection) return 'tool';
  return view;
}

function render() {
  view = drawableView();
  if (errorText && errorView === null) errorView = view;
  applyLang();
  const focused = document.activeElement;
  const inside = !!focused && focused !== app && app.contains(focused);
  const kept = inside ? controlKey(focused) : null;
  const entering = view !== lastView;
  if (entering) {
    window.scrollTo(0, 0);
    lastView = view;
  }
  app.innerHTML = `<section class="screen${entering ? ' enter' : ''}">${VIEWS[view]()}</section>`;
  // A focus in the header or a dialog stays there; one on nothing stays there while the view
  // stays and no action has a control to hand it to.
  const loose = !focused || focused === document.body;
  if (!dialog && (inside || (loose && (entering || acting?.focusTo)))) placeFocus(kept, acting);
}

// ---- Keyboard focus ---------------------------------------------------------------------------
//
// Where the focus goes once the view has been redrawn, or a dialog has closed, in this order:
//  1. the control that had it, found again by its data-act (and data-id and data-slug);
//  2. else the control that `from.focusTo` names: for an action, the control it was started
//     from (a failed connect, a finished "to-models"), or the one it hands the focus to (a
//     cancelled link: the control that started the link; a company opened: its first model;
//     left: its card); for a dialog, the control it was opened from;
//  3. else the view's heading.
// Never the body, and never a control that takes something away (unlink, remove, disconnect)
// in another view than the one the user chose it in. A later action takes the place of an
// earlier one, so a reply that comes after the user has moved on moves no focus.

const DESTRUCTIVE = ['unlink', 'remove-all', 'disconnect'];

function placeFocus(kept, from) {
  const same = kept && findControl(kept);
  const target = same || (from?.focusTo && shownTarget(from.focusTo));
  if (target) {
    // Used up: the focus is where it belongs until the next action.
    if (from) from.focusTo = null;
    focusOn(target);
  } else {
    focusHeading();
  }
}

// A focus that script moves shows the ring only when the user is on the keyboard: WebKitGTK
// would draw it before any pointer input, and never after a click.
function focusOn(el) {
  el.focus({ preventScroll: true, focusVisible: byKeys });
}

function focusHeading() {
  app.querySelector('h1')?.focus({ preventScroll: true, focusVisible: false });
}

document.addEventListener('keydown', () => {
  byKeys = true;
}, true);
document.addEventListener('pointerdown', () => {
  byKeys = false;
}, true);

// The control itself while it is still shown (a header button, a control not redrawn since),
// else the same control of the redrawn view.
function shownTarget({ el, key }) {
  if (el && el !== document.body && el.isConnected && !el.disabled && !modal.contains(el)) return el;
  return key ? findControl(key) : null;
}

// `view`: the view the control was drawn in.
function controlKey(el) {
  if (!el?.hasAttribute?.('data-act')) return null;
  return { act: el.dataset.act, id: el.dataset.id, slug: el.dataset.slug, view: lastView };
}

// The enabled control of the view with that action (and the same id and slug, where given).
function findControl(key) {
  if (DESTRUCTIVE.includes(key.act) && key.view !== view) return null;
  return [...app.querySelectorAll('[data-act]')].find(
    (el) =>
      !el.disabled &&
      el.dataset.act === key.act &&
      (key.id === undefined || el.dataset.id === key.id) &&
      (key.slug === undefined || el.dataset.slug === key.slug),
  );
}

// ---- Commands behind the views ----------------------------------------------------------------

async function refresh() {
  snap = await invoke('get_snapshot');
}

// Loads overlap when the user goes back and forth: only the latest load for the tool still
// picked is used.
async function loadModels() {
  const load = ++modelsLoad;
  const forTool = tool;
  const current = () => load === modelsLoad && tool === forTool;
  models = null;
  modelsError = false;
  render();
  let result = null;
  try {
    result = await invoke('list_models', { tool });
  } catch {
    if (!current()) return;
    modelsError = true;
  }
  if (!current()) return;
  if (result) {
    models = result;
    const slugs = result.choices.map((c) => c.slug);
    if (!slugs.includes(chosen)) chosen = slugs.length ? slugs[0] : null;
  }
  render();
}

async function startLink(opener) {
  link = { phase: 'starting', opener };
  render();
  try {
    const started = await invoke('link_start');
    link = { phase: 'waiting', user_code: started.user_code, url: started.verification_url, opener };
  } catch {
    link = { phase: 'failed', opener };
  }
  render();
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // The clipboard interface is missing or refused: fall back to the copy command.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.opacity = '0';
  const focused = document.activeElement;
  document.body.appendChild(area);
  try {
    area.focus({ preventScroll: true });
    area.select();
    document.execCommand('copy');
  } finally {
    area.remove();
    if (focused && focused !== document.body) focusOn(focused);
  }
}

// A failed unlink may have gone part of the way (the stored key deleted, the account cleared
// in memory): the page follows a fresh snapshot, and the view it lands on shows the error.
async function unlinkConfirmed() {
  hideModal();
  let notice = null;
  try {
    snap = await invoke('unlink');
  } catch (e) {
    const text = errorMessage(e);
    try {
      await refresh();
    } catch {
      // Not answered: the last snapshot stands.
    }
    if (text !== 'offline_unlink') errorText = text;
    else notice = t('unlinkOffline');
  }
  link = { phase: 'idle' };
  route();
  if (notice) app.insertAdjacentHTML('beforeend', note('warn', 'wifi', '', esc(notice)));
}

const ACTIONS = {
  link: startOver,
  relink: startOver,
  async reopen() {
    const url = new URL(link.url);
    await invoke('open_site', { path: url.pathname + url.search });
  },
  async 'link-cancel'(el, run) {
    await invoke('link_cancel');
    run.focusTo = link.opener ?? null;
    link = { phase: 'idle' };
    render();
  },
  async open(el) {
    await invoke('open_site', { path: el.dataset.path });
  },
  'pick-tool'(el) {
    if (el.dataset.id !== tool) chosen = null;
    tool = el.dataset.id;
    render();
  },
  async 'to-models'() {
    view = 'models';
    company = null;
    await loadModels();
  },
  'pick-company'(el, run) {
    company = el.dataset.id;
    run.focusTo = { key: { act: 'pick-model' } };
    window.scrollTo(0, 0);
    render();
  },
  'back-companies'(el, run) {
    run.focusTo = { key: { act: 'pick-company', id: company } };
    company = null;
    render();
  },
  'pick-model'(el) {
    chosen = el.dataset.slug;
    render();
  },
  'back-tool'() {
    view = 'tool';
    render();
  },
  'back-connected'() {
    view = 'connected';
    render();
  },
  async connect() {
    busy = true;
    render();
    snap = await invoke('connect_tool', { tool, model: chosen });
    busy = false;
    route();
  },
  async 'change-model'() {
    tool = snap.connection.tool;
    chosen = snap.connection.model;
    view = 'models';
    company = null;
    await loadModels();
  },
  async disconnect() {
    busy = true;
    render();
    snap = await invoke('disconnect');
    busy = false;
    view = 'tool';
    route();
  },
  unlink: () => showModal('unlink'),
  'unlink-yes': unlinkConfirmed,
  'remove-all': () => showModal('remove'),
  async 'remove-yes'() {
    hideModal();
    snap = await invoke('remove_all');
    route();
  },
  'modal-cancel': () => hideModal(),
  async hide() {
    hideModal();
    await invoke('hide_window');
  },
  async quit() {
    const info = await invoke('quit_info');
    if (info?.recent) showModal('quitWarning');
    else await invoke('quit');
  },
  async 'quit-yes'() {
    await invoke('quit');
  },
  async 'copy-cmd'(el) {
    await copyText(el.dataset.cmd);
    copied = true;
    render();
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copied = false;
      if (view === 'connected') render();
    }, 1600);
  },
};

async function startOver(el) {
  view = 'welcome';
  await startLink({ el, key: controlKey(el) });
}

function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

async function runAction(name, el) {
  const action = Object.hasOwn(ACTIONS, name) ? ACTIONS[name] : null;
  if (!action) return;
  errorText = '';
  errorView = null;
  // A control that its own action disables or redraws gets the focus back once it is usable.
  const own = document.activeElement === el && app.contains(el);
  const run = { focusTo: own ? { el, key: controlKey(el) } : null };
  acting = run;
  try {
    await action(el, run);
  } catch (e) {
    // The user stays where they acted, with the error and the buttons back at once.
    busy = false;
    errorText = errorMessage(e);
    render();
  }
  if (acting === run) acting = null;
}

document.addEventListener('click', (ev) => {
  const el = ev.target.closest('[data-act]');
  if (el && !el.disabled) runAction(el.dataset.act, el);
});

// ---- Dialogs ----------------------------------------------------------------------------------

// Each: heading, paragraph markup, buttons [kind, text key, action], index of the first focus.
const DIALOGS = {
  unlink: () => ['unlinkTitle', esc(t('unlinkBody')), [['danger', 'confirmUnlink', 'unlink-yes'], ['ghost', 'cancel', 'modal-cancel']], 0],
  remove: () => ['removeTitle', esc(t('removeBody')), [['danger', 'removeAll', 'remove-yes'], ['ghost', 'cancel', 'modal-cancel']], 0],
  close: () => [
    'closeTitle',
    esc(t('closeBody', { tool: snap?.connection?.tool_name ?? '' })),
    [['primary', 'hideTray', 'hide'], ['ghost', 'quit', 'quit'], ['ghost', 'cancel', 'modal-cancel']],
    0,
  ],
  quitWarning: () => ['quitWarnTitle', esc(t('quitWarnBody')), [['danger', 'quitAnyway', 'quit-yes'], ['ghost', 'cancel', 'modal-cancel']], 1],
};

function showModal(name) {
  // A dialog opened from another (the quit warning from the close dialog) returns the focus
  // where the first one would have.
  const focused = document.activeElement;
  const opener = dialog ? dialog.opener : { el: focused, key: app.contains(focused) ? controlKey(focused) : null };
  const [title, body, buttons, first] = DIALOGS[name]();
  const stack = buttons.map(([kind, key, act]) => button(kind + ' block', act, t(key))).join('');
  modalCard.innerHTML = `<h2 id="modalTitle">${esc(t(title))}</h2><p>${body}</p><div class="stack">${stack}</div>`;
  modal.hidden = false;
  dialog = { buttons: [...modalCard.querySelectorAll('button')], first, opener };
  focusOn(dialog.buttons[first]);
}

function hideModal() {
  const opener = dialog?.opener;
  modal.hidden = true;
  dialog = null;
  if (opener) placeFocus(null, { focusTo: opener });
}

document.addEventListener('keydown', (ev) => {
  if (!dialog) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    hideModal();
  } else if (ev.key === 'Tab' || ev.code === 'Tab') {
    // WebKitGTK names Shift+Tab (X's ISO_Left_Tab) "Unidentified"; its key code is still Tab.
    ev.preventDefault();
    const n = dialog.buttons.length;
    const i = dialog.buttons.indexOf(document.activeElement);
    // Moved by the keys, so the ring shows however the dialog was opened.
    dialog.buttons[(ev.shiftKey ? i - 1 + n : i + 1 + n) % n].focus({ focusVisible: true });
  }
});

// A dialog opened while the window was inactive (from the tray or the close button) takes the
// focus once the window is active again.
window.addEventListener('focus', () => {
  if (dialog && !modalCard.contains(document.activeElement)) focusOn(dialog.buttons[dialog.first]);
});

// ---- Header buttons ---------------------------------------------------------------------------

document.getElementById('langBtn').addEventListener('click', () => {
  lang = lang === 'fa' ? 'en' : 'fa';
  render();
  invoke('set_lang', { lang }).catch(() => {});
});

document.getElementById('themeBtn').addEventListener('click', () => {
  const root = document.documentElement;
  const dark = root.getAttribute('data-theme') !== 'dark';
  if (dark) root.setAttribute('data-theme', 'dark');
  else root.removeAttribute('data-theme');
  try {
    localStorage.setItem('velm-theme', dark ? 'dark' : 'light');
  } catch {
    // No storage: the choice lasts as long as the page.
  }
});

// ---- Events and start -------------------------------------------------------------------------

const LINK_WAIT_STATES = ['key_limit', 'network', 'denied', 'expired'];

bridge.listen('link', async (ev) => {
  const status = ev?.payload?.status;
  if (status === 'linked') {
    await refresh();
    link = { phase: 'idle' };
    view = 'tool';
    route();
  } else if (LINK_WAIT_STATES.includes(status)) {
    link = { ...link, phase: status };
    if (view === 'welcome') render();
  }
});

bridge.listen('health', (ev) => {
  if (!snap) return;
  snap = { ...snap, health: ev.payload.health, failures: ev.payload.failures };
  if (view === 'connected' || view === 'models') render();
});

bridge.listen('close-requested', () => showModal('close'));
bridge.listen('quit-requested', () => showModal('quitWarning'));
bridge.listen('state-changed', async () => {
  await refresh();
  route();
});

(async () => {
  await refresh();
  lang = snap.lang === 'en' ? 'en' : 'fa';
  route();
})();

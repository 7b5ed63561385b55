// Test harness for the page: a static server for ui/ that sends the page's content security
// policy, Debian's Chromium driven by playwright-core, and a stub of the shell's script bridge
// that records calls, replays canned results and emits events.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import http from 'node:http';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = normalize(join(dirname(fileURLToPath(import.meta.url)), '..'));
export const REPO_DIR = normalize(join(UI_DIR, '..'));

// The fixed part of the page's policy: the one line of ui/policy.csp that is no comment, read by
// the program's build too.
export async function fixedPolicy() {
  const lines = (await readFile(join(UI_DIR, 'policy.csp'), 'utf8')).split('\n');
  const policy = lines.filter((l) => l !== '' && !l.startsWith('#'));
  assert.equal(policy.length, 1, 'one policy line');
  return policy[0];
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

// The policy as the shell sends it: the fixed part, then the source of every script of the page
// in file-name order, as the build embeds them.
export async function policyWithHashes() {
  const scripts = (await readdir(UI_DIR)).filter((name) => name.endsWith('.js')).sort();
  let policy = await fixedPolicy();
  for (const name of scripts) {
    const digest = createHash('sha256').update(await readFile(join(UI_DIR, name))).digest('base64');
    policy += ` 'sha256-${digest}'`;
  }
  return policy;
}

export async function startServer() {
  const policy = await policyWithHashes();
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(path);
    const file = normalize(join(UI_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(UI_DIR + sep) || file.includes(`${sep}tests${sep}`)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': policy,
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // playwright gives every launch a fresh, empty user data directory of its own.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before any of its scripts. Replies: {ok: value} resolves, {err: text}
// rejects, {hold: true} waits for release(); an array is consumed in order, its last entry
// repeating. A command without a reply resolves with null.
function installStub(cfg) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const stub = { calls: [], handlers: {}, replies: cfg.replies, held: [], violations: [], themeAtBody: 'unseen' };
  window.__stub = stub;
  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
  });
  window.__VELMORA__ = {
    invoke(cmd, args) {
      stub.calls.push({ cmd, args: clone(args) });
      let reply = stub.replies[cmd];
      if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
      if (reply === undefined) reply = { ok: null };
      if (reply.hold) return new Promise((resolve, reject) => stub.held.push({ cmd, args: clone(args), resolve, reject }));
      return 'err' in reply ? Promise.reject(reply.err) : Promise.resolve(clone(reply.ok));
    },
    listen(event, handler) {
      (stub.handlers[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  stub.emit = (event, payload) => {
    for (const handler of stub.handlers[event] || []) handler({ event, id: 7, payload: clone(payload) });
  };
  stub.release = (cmd, outcome) => {
    const i = stub.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = stub.held.splice(i, 1);
    if ('err' in outcome) h.reject(outcome.err);
    else h.resolve(clone(outcome.ok));
  };
  if (cfg.storage) {
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
  if (cfg.noStorage) {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('storage is off', 'SecurityError');
      },
    });
  }
  // Records the theme at the moment the body is parsed: the first paint cannot come earlier.
  new MutationObserver((_, observer) => {
    if (document.body) {
      stub.themeAtBody = document.documentElement.getAttribute('data-theme');
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

export class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      // The browser asks for a site icon on its own; the page has none.
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) this.errors.push(m.text());
    });
  }

  // Lets every pending reply and render run: one task later (a message, which the fake clock
  // of some tests leaves alone) every promise of the stub has settled.
  async settle() {
    await this.page.evaluate(
      () =>
        new Promise((r) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => r();
          channel.port2.postMessage(0);
        }),
    );
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settle();
  }

  async calls() {
    return this.page.evaluate(() => window.__stub.calls);
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__stub.calls.length = 0;
    });
  }

  async lastCall() {
    const calls = await this.calls();
    return calls[calls.length - 1];
  }

  async reply(cmd, outcome) {
    await this.page.evaluate(([c, o]) => {
      window.__stub.replies[c] = o;
    }, [cmd, outcome]);
  }

  async release(cmd, outcome) {
    await this.page.evaluate(([c, o]) => window.__stub.release(c, o), [cmd, outcome]);
    await this.settle();
  }

  async emit(event, payload = null) {
    await this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
    await this.settle();
  }

  // Page state and helpers are globals of the page's scripts.
  async eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  async text(selector) {
    return (await this.page.textContent(selector))?.trim();
  }

  async count(selector) {
    return this.page.locator(selector).count();
  }

  async view() {
    return this.page.evaluate(() => view);
  }

  async focusedInfo() {
    return this.page.evaluate(() => {
      const el = document.activeElement;
      return { tag: el?.tagName ?? null, act: el?.dataset?.act ?? null, id: el?.dataset?.id ?? null, slug: el?.dataset?.slug ?? null, text: el?.textContent?.trim() ?? null, ring: el?.matches(':focus-visible') ?? false };
    });
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__stub.violations).catch(() => []);
    await this.context.close();
    assert.deepEqual(violations, [], 'content security policy violations');
    assert.deepEqual(this.errors, [], 'errors in the page');
  }
}

// Opens the page with a stub bridge. opts: replies (command → reply), snapshot (shortcut for
// the get_snapshot reply), storage, noStorage, colorScheme, reducedMotion, viewport, clock,
// wait (false: do not wait for the first render).
export async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 480, height: 760 },
    colorScheme: opts.colorScheme ?? 'light',
    reducedMotion: opts.reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const put = new PageUnderTest(context, page);
  const replies = { ...(opts.replies ?? {}) };
  if (opts.snapshot) replies.get_snapshot = { ok: opts.snapshot };
  await page.addInitScript(installStub, { replies, storage: opts.storage, noStorage: opts.noStorage });
  const start = new Date('2026-01-05T10:00:00Z');
  if (opts.clock) await page.clock.install({ time: start });
  await page.goto(`${server.url}/index.html`);
  // From here on page time moves only by clock.runFor.
  if (opts.clock) await page.clock.pauseAt(new Date(start.getTime() + 60000));
  if (opts.wait !== false) {
    await page.waitForSelector('#app > section');
    await put.settle();
  }
  return put;
}

// Shared set-up for one test file: a server and a browser for all its tests.
export function harness(before, after) {
  const h = { server: null, browser: null };
  before(async () => {
    h.server = await startServer();
    h.browser = await launchBrowser();
  });
  after(async () => {
    await h.browser?.close();
    await h.server?.close();
  });
  h.open = (opts) => openPage(h.browser, h.server, opts);
  return h;
}

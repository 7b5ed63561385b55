// Every view in both languages and both themes at the window's size: written as screenshots for
// a person to look at (build-ui/screenshots/, or $UI_SCREENSHOTS), and checked for anything that
// sticks out of the window sideways.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { REPO_DIR, harness } from './support.mjs';
import { CONNECTION, STARTED, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const OUT = process.env.UI_SCREENSHOTS ?? join(REPO_DIR, 'build-ui', 'screenshots');

const LONG_EMAIL = 'a-very-long-mailbox-name***@example-company.co.uk';

const VIEWS = [
  { name: 'welcome', snap: snapshot({ linked: false, email: null }) },
  { name: 'welcome-failed', snap: snapshot({ linked: false, email: null }), replies: { link_start: { err: 'network error' } }, steps: ['[data-act="link"]'] },
  { name: 'welcome-waiting', snap: snapshot({ linked: false, email: null }), steps: ['[data-act="link"]', { emit: 'link', payload: { status: 'key_limit', detail: null } }] },
  { name: 'welcome-expired', snap: snapshot({ linked: false, email: null }), steps: ['[data-act="link"]', { emit: 'link', payload: { status: 'expired', detail: null } }] },
  { name: 'tool', snap: snapshot({ stored_in: 'file', installed: true, email: LONG_EMAIL }), steps: ['[data-act="pick-tool"][data-id="codex"]'] },
  { name: 'models-companies', snap: snapshot({ health: { state: 'low_balance', balance_micro: 420000 } }), steps: ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]'] },
  { name: 'models-open', snap: snapshot(), steps: ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="anthropic"]'] },
  { name: 'models-free', snap: snapshot(), steps: ['[data-act="pick-tool"][data-id="hermes"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="deepseek"]'] },
  { name: 'connected', snap: connected({ connection: { ...CONNECTION, conflicts: ['ANTHROPIC_BASE_URL', 'ANTHROPIC_AUTH_TOKEN'] } }) },
  { name: 'connected-trouble', snap: connected({ health: { state: 'offline', error: 'gateway status 502' }, failures: 4, connection: { ...CONNECTION, tool: 'codex', tool_name: 'Codex CLI', command: 'codex', model: 'gpt-5.1-codex-mini' } }) },
  { name: 'connected-unlinked', snap: connected({ health: { state: 'unlinked' } }) },
  {
    name: 'welcome-unlinked-offline',
    snap: connected(),
    replies: { unlink: { err: 'offline_unlink' } },
    steps: [{ reply: ['get_snapshot', { ok: snapshot({ linked: false, email: null }) }] }, '[data-act="unlink"]', '#modal [data-act="unlink-yes"]'],
  },
  { name: 'dialog-close', snap: connected(), steps: [{ emit: 'close-requested' }] },
  { name: 'dialog-remove', snap: snapshot({ installed: true }), steps: ['[data-act="remove-all"]'] },
];

describe('screenshots', { concurrency: 4 }, () => {
  before(() => mkdir(OUT, { recursive: true }));
  for (const v of VIEWS) {
    for (const lang of ['fa', 'en']) {
      for (const theme of ['light', 'dark']) {
        test(`${v.name} ${lang} ${theme}`, async () => {
          const page = await h.open({
            snapshot: { ...v.snap, lang },
            replies: { link_start: { ok: STARTED }, list_models: { ok: modelList() }, ...(v.replies ?? {}) },
            storage: { 'velm-theme': theme },
          });
          for (const step of v.steps ?? []) {
            if (typeof step === 'string') await page.click(step);
            else if (step.reply) await page.reply(...step.reply);
            else await page.emit(step.emit, step.payload ?? null);
          }
          await page.eval(() => document.fonts.ready);
          // Nothing may stick out sideways: not the page, not an element inside it.
          const outside = await page.eval(() => {
            const width = document.documentElement.clientWidth;
            const bad = [];
            for (const el of document.querySelectorAll('body *')) {
              const r = el.getBoundingClientRect();
              if (r.width === 0 && r.height === 0) continue;
              if (r.left < -0.5 || r.right > width + 0.5) bad.push(`${el.tagName}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
              const style = getComputedStyle(el);
              if (el.scrollWidth > el.clientWidth + 1 && style.overflowX === 'hidden' && style.textOverflow !== 'ellipsis') bad.push(`clipped ${el.tagName}.${el.className}`);
            }
            return { scroll: document.documentElement.scrollWidth - width, bad };
          });
          assert.deepEqual(outside, { scroll: 0, bad: [] });
          // A dialog covers the window, not the whole scrolled page.
          const fullPage = !v.name.startsWith('dialog');
          await page.page.screenshot({ path: join(OUT, `${v.name}-${lang}-${theme}.png`), fullPage, animations: 'disabled' });
          await page.close();
        });
      }
    }
  }
});

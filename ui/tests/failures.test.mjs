// A command that fails while the system changed under it: the page draws the view the fresh
// snapshot supports, shows the error where the view has an error line, throws nothing, and the
// keyboard focus comes back after a busy button.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { harness } from './support.mjs';
import { CONNECTION, STARTED, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

const en = (s) => ({ ...s, lang: 'en' });
const LOW = { state: 'low_balance', balance_micro: 420000 };
const TO_ANTHROPIC = ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="anthropic"]'];

suite('a failed action with a snapshot changed under it', () => {
  // Each: the page to start from, the clicks before the held command, the command and its
  // error, the snapshot the core holds by then (given to the page's next get_snapshot; with
  // `event`, announced by "state-changed" while the command runs), and what must show.
  const cases = [
    {
      name: 'connect_tool: the models view stays, with the new balance and the error',
      snap: snapshot(),
      steps: [...TO_ANTHROPIC, '[data-act="connect"]'],
      cmd: 'connect_tool',
      err: 'permission denied: /home/u/.bashrc',
      fresh: snapshot({ health: LOW }),
      view: 'models',
      shown: true,
      check: async (page) => assert.equal(await page.count('.balance.low'), 1),
    },
    {
      name: 'connect_tool: set up but not saved, so the connection holds and is shown',
      snap: snapshot(),
      steps: [...TO_ANTHROPIC, '[data-act="connect"]'],
      cmd: 'connect_tool',
      err: 'cannot write state.json: disk full',
      fresh: connected(),
      view: 'connected',
      shown: true,
      check: async (page) => assert.equal(await page.text('h1'), 'Claude Code is connected'),
    },
    {
      name: 'disconnect: undone but not saved, so the tool view follows the snapshot',
      snap: connected(),
      steps: ['[data-act="disconnect"]'],
      cmd: 'disconnect',
      err: 'cannot write state.json: disk full',
      fresh: snapshot({ installed: true }),
      view: 'tool',
      shown: false,
      check: async (page) => assert.equal(await page.count('[data-act="back-connected"]'), 0),
    },
    {
      name: 'disconnect: the undo failed and the connection is back',
      snap: connected(),
      steps: ['[data-act="disconnect"]'],
      cmd: 'disconnect',
      err: 'cannot restore ~/.zshrc',
      fresh: connected({ health: LOW }),
      view: 'connected',
      shown: true,
      check: async (page) => assert.equal(await page.text('.pill'), 'Low balance'),
    },
    {
      name: 'remove_all: everything removed but not saved, so nothing is left to remove',
      snap: snapshot({ installed: true }),
      steps: ['[data-act="remove-all"]', '#modal [data-act="remove-yes"]'],
      cmd: 'remove_all',
      err: 'cannot write state.json: disk full',
      fresh: snapshot({ installed: false }),
      view: 'tool',
      shown: false,
      check: async (page) => assert.equal(await page.count('[data-act="remove-all"]'), 0),
    },
    {
      name: 'unlink: the key and the connection are gone but the save failed',
      snap: connected(),
      steps: ['[data-act="unlink"]', '#modal [data-act="unlink-yes"]'],
      cmd: 'unlink',
      err: 'cannot write state.json: disk full',
      fresh: snapshot({ linked: false, email: null, stored_in: null }),
      view: 'welcome',
      shown: false,
      check: async (page) => assert.equal(await page.count('[data-act="link"]'), 1),
    },
    {
      name: 'unlink from the tool view: the removal failed and the connection is back',
      snap: connected(),
      steps: ['[data-act="change-model"]', '[data-act="back-tool"]', '[data-act="unlink"]', '#modal [data-act="unlink-yes"]'],
      cmd: 'unlink',
      err: 'cannot remove ~/.config/fish/conf.d/velmora-connect.fish',
      fresh: connected({ health: LOW }),
      view: 'connected',
      shown: true,
      check: async (page) => assert.equal(await page.text('.pill'), 'Low balance'),
    },
    {
      name: 'open_site: reopening fails during a relink, which keeps its flow',
      snap: connected({ health: { state: 'unlinked' } }),
      replies: { link_start: { ok: STARTED } },
      steps: ['[data-act="relink"]', '[data-act="reopen"]'],
      cmd: 'open_site',
      err: 'no browser to open',
      fresh: connected({ health: { state: 'unlinked' } }),
      view: 'welcome',
      shown: false,
      check: async (page) => assert.equal(await page.text('.device-code'), 'WXYZ-2048'),
    },
    {
      name: 'open_site: the top-up fails after the tray disconnected',
      snap: connected(),
      steps: ['[data-act="open"]'],
      cmd: 'open_site',
      err: 'no browser to open',
      fresh: snapshot({ installed: true }),
      view: 'tool',
      shown: false,
      check: async (page) => assert.equal(await page.count('[data-act="remove-all"]'), 1),
    },
    {
      name: 'open_site: the top-up fails while the balance ran low',
      snap: connected(),
      steps: ['[data-act="open"]'],
      cmd: 'open_site',
      err: 'no browser to open',
      fresh: connected({ health: LOW }),
      view: 'connected',
      shown: true,
      check: async (page) => assert.equal(await page.count('.balance.low'), 1),
    },
    {
      name: 'link_start: a relink fails after the account was unlinked',
      snap: connected({ health: { state: 'unlinked' } }),
      steps: ['[data-act="relink"]'],
      cmd: 'link_start',
      err: 'network error: refused',
      fresh: snapshot({ linked: false, email: null }),
      event: true,
      view: 'welcome',
      shown: false,
      check: async (page) => {
        assert.equal(await page.eval(() => link.phase), 'failed');
        assert.match(await page.text('.note.danger'), /^Could not reach/);
      },
    },
    {
      name: 'set_lang: the save fails after the tray disconnected; the language stays',
      snap: connected(),
      steps: ['#langBtn'],
      cmd: 'set_lang',
      err: 'read-only file system',
      fresh: snapshot({ installed: true }),
      event: true,
      view: 'tool',
      shown: false,
      quiet: true,
      check: async (page) => {
        assert.equal(await page.eval(() => document.documentElement.lang), 'fa');
        assert.equal(await page.text('h1'), 'ابزارتان را انتخاب کنید');
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({
        snapshot: en(c.snap),
        replies: { list_models: { ok: modelList() }, ...(c.replies ?? {}), [c.cmd]: { hold: true } },
      });
      for (const step of c.steps) await page.click(step);
      await page.page.waitForFunction((cmd) => window.__stub.held.some((x) => x.cmd === cmd), c.cmd);
      await page.reply('get_snapshot', { ok: en(c.fresh) });
      if (c.event) await page.emit('state-changed');
      await page.release(c.cmd, { err: c.err });
      assert.equal(await page.view(), c.view);
      assert.equal(await page.count('#app > section'), 1);
      assert.equal(await page.eval(() => busy), false);
      if (c.shown) {
        const lang = await page.eval(() => lang);
        assert.equal(await page.text('.error-line'), `${lang === 'fa' ? 'خطا' : 'Error'}: ${c.err}`);
      } else {
        // Welcome and tool views have no error line: the text waits for one that has.
        assert.equal(await page.count('.error-line'), 0);
        assert.equal(await page.eval(() => errorText), c.quiet || c.cmd === 'link_start' ? '' : c.err);
      }
      await c.check(page);
      await page.close();
    });
  }

  test('every view draws on a snapshot that no longer supports it', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { list_models: { ok: modelList() } } });
    const drawn = [];
    for (const v of ['connected', 'models', 'tool', 'welcome']) {
      for (const s of [snapshot({ linked: false, email: null }), snapshot({ connection: null }), snapshot({ linked: false, connection: CONNECTION })]) {
        drawn.push(
          await page.eval(([v, s]) => {
            snap = { ...s, lang: 'en' };
            view = v;
            render();
            return view;
          }, [v, s]),
        );
      }
    }
    // Without an account only the welcome view; without a connection no connected view.
    const want = { connected: ['welcome', 'tool', 'welcome'], models: ['welcome', 'models', 'welcome'], tool: ['welcome', 'tool', 'welcome'], welcome: ['welcome', 'welcome', 'welcome'] };
    assert.deepEqual(drawn, Object.values(want).flat());
    await page.close();
  });
});

suite('focus after a busy button', () => {
  const press = async (page, selector) => {
    await page.page.focus(selector);
    await page.page.keyboard.press('Enter');
    await page.settle();
  };
  // Each: the start, the clicks before, the busy button pressed by keyboard, the outcome, and
  // the control that must hold the focus afterwards.
  const cases = [
    { name: 'connect fails: back on the connect button', snap: snapshot(), steps: TO_ANTHROPIC, busy: 'connect', cmd: 'connect_tool', outcome: { err: 'disk full' }, focus: 'connect' },
    { name: 'connect succeeds: the connected view takes it on its first control', snap: snapshot(), steps: TO_ANTHROPIC, busy: 'connect', cmd: 'connect_tool', outcome: { ok: connected() }, focus: 'unlink' },
    { name: 'disconnect fails: back on the disconnect button', snap: connected(), busy: 'disconnect', cmd: 'disconnect', outcome: { err: 'disk full' }, focus: 'disconnect' },
    { name: 'disconnect succeeds: the tool view takes it on its first control', snap: connected(), busy: 'disconnect', cmd: 'disconnect', outcome: { ok: snapshot({ installed: true }) }, focus: 'unlink' },
    { name: 'a link start fails: back on the link button', snap: snapshot({ linked: false, email: null }), busy: 'link', cmd: 'link_start', outcome: { err: 'network error' }, focus: 'link' },
    { name: 'a link starts: the first control of the waiting view', snap: snapshot({ linked: false, email: null }), busy: 'link', cmd: 'link_start', outcome: { ok: STARTED }, focus: 'reopen' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: en(c.snap), replies: { list_models: { ok: modelList() }, [c.cmd]: { hold: true } } });
      for (const step of c.steps ?? []) await page.click(step);
      await press(page, `[data-act="${c.busy}"]`);
      assert.equal(await page.page.isDisabled(`[data-act="${c.busy}"]`), true);
      await page.release(c.cmd, c.outcome);
      assert.equal((await page.focusedInfo()).act, c.focus);
      await page.close();
    });
  }

  test('focus moved elsewhere while busy stays there', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { disconnect: { hold: true } } });
    await press(page, '[data-act="disconnect"]');
    await page.page.focus('[data-act="change-model"]');
    await page.release('disconnect', { err: 'disk full' });
    assert.equal((await page.focusedInfo()).act, 'change-model');
    await page.close();
  });
});

// A command that fails: the user stays where they acted with the error shown and the buttons
// back at once; only a failed unlink follows a fresh snapshot, and the view it lands on shows
// the error. Drawing never throws; the keyboard focus never falls to the body nor lands on a
// control that takes something away; a late model list never replaces the current one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { harness } from './support.mjs';
import { CHOICES, CONNECTION, STARTED, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

const en = (s) => ({ ...s, lang: 'en' });
const LOW = { state: 'low_balance', balance_micro: 420000 };
const press = async (page, selector) => {
  await page.page.focus(selector);
  await page.page.keyboard.press('Enter');
  await page.settle();
};
const TO_ANTHROPIC = ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="anthropic"]'];

suite('a failed action keeps the user where they acted', () => {
  // Each: the page to start from, the clicks before the held command, the command and its
  // error, and what must show. Meanwhile the core's snapshot has changed (`fresh`, given to any
  // later get_snapshot): the page fetches none and stays where the user acted; with `event`,
  // "state-changed" announces the change while the command runs and the page follows it.
  const cases = [
    {
      name: 'connect_tool: the models view stays with the error and the button back',
      snap: snapshot(),
      steps: [...TO_ANTHROPIC, '[data-act="connect"]'],
      cmd: 'connect_tool',
      err: 'permission denied: /home/u/.bashrc',
      fresh: snapshot({ health: LOW }),
      view: 'models',
      check: async (page) => assert.equal(await page.page.isDisabled('[data-act="connect"]'), false),
    },
    {
      name: 'connect_tool: set up but not saved, the models view stays all the same',
      snap: snapshot(),
      steps: [...TO_ANTHROPIC, '[data-act="connect"]'],
      cmd: 'connect_tool',
      err: 'cannot write state.json: disk full',
      fresh: connected(),
      view: 'models',
      check: async (page) => assert.equal(await page.page.isDisabled('[data-act="connect"]'), false),
    },
    {
      name: 'connect_tool under "Change model": the models view stays, not the old connection',
      snap: connected(),
      steps: ['[data-act="change-model"]', '[data-act="pick-company"][data-id="anthropic"]', '[data-act="pick-model"][data-slug="claude-opus-4-1"]', '[data-act="connect"]'],
      cmd: 'connect_tool',
      err: 'cannot write state.json: read-only file system',
      fresh: connected(),
      view: 'models',
      check: async (page) => {
        assert.equal(await page.page.isDisabled('[data-act="connect"]'), false);
        assert.equal(await page.eval(() => chosen), 'claude-opus-4-1');
        // The error line sits right above the button it concerns.
        assert.equal(await page.eval(() => document.querySelector('.error-line').nextElementSibling.querySelector('[data-act="connect"]') !== null), true);
      },
    },
    {
      name: 'disconnect: undone but not saved, the connected view stays as a restart shows it',
      snap: connected(),
      steps: ['[data-act="disconnect"]'],
      cmd: 'disconnect',
      err: 'cannot write state.json: read-only file system',
      fresh: snapshot({ installed: true }),
      view: 'connected',
      check: async (page) => {
        assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), false);
        assert.equal(await page.text('h1'), 'Claude Code is connected');
      },
    },
    {
      name: 'disconnect: the undo failed and the connection is back',
      snap: connected(),
      steps: ['[data-act="disconnect"]'],
      cmd: 'disconnect',
      err: 'cannot restore ~/.zshrc',
      fresh: connected({ health: LOW }),
      view: 'connected',
      check: async (page) => assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), false),
    },
    {
      name: 'remove_all: the tool view shows the error',
      snap: snapshot({ installed: true }),
      steps: ['[data-act="remove-all"]', '#modal [data-act="remove-yes"]'],
      cmd: 'remove_all',
      err: 'cannot write state.json: disk full',
      fresh: snapshot({ installed: false }),
      view: 'tool',
      check: async (page) => assert.equal(await page.count('[data-act="remove-all"]'), 1),
    },
    {
      name: 'open_site: reopening fails during a relink, which keeps its flow and shows the error',
      snap: connected({ health: { state: 'unlinked' } }),
      replies: { link_start: { ok: STARTED } },
      steps: ['[data-act="relink"]', '[data-act="reopen"]'],
      cmd: 'open_site',
      err: 'no browser to open',
      fresh: connected({ health: { state: 'unlinked' } }),
      view: 'welcome',
      check: async (page) => assert.equal(await page.text('.device-code'), 'WXYZ-2048'),
    },
    {
      name: 'open_site: the top-up fails on the connected view',
      snap: connected(),
      steps: ['[data-act="open"]'],
      cmd: 'open_site',
      err: 'no browser to open',
      fresh: snapshot({ installed: true }),
      view: 'connected',
      check: async (page) => assert.equal(await page.count('.balance.low'), 0),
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
      quiet: true,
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
      await page.clearCalls();
      await page.release(c.cmd, { err: c.err });
      assert.deepEqual(await page.calls(), [], 'no snapshot fetched after the failure');
      assert.equal(await page.view(), c.view);
      assert.equal(await page.count('#app > section'), 1);
      assert.equal(await page.eval(() => busy), false);
      if (c.quiet) {
        // A failed link start has its own notice; a failed language save is ignored.
        assert.equal(await page.count('.error-line'), 0);
        assert.equal(await page.eval(() => errorText), '');
      } else {
        const lang = await page.eval(() => lang);
        assert.equal(await page.text('.error-line'), `${lang === 'fa' ? 'خطا' : 'Error'}: ${c.err}`);
        assert.equal(await page.page.getAttribute('.error-line', 'role'), 'alert');
      }
      await c.check(page);
      await page.close();
    });
  }

  test('the rejection brings the buttons back, without waiting for any snapshot', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { disconnect: { hold: true } } });
    await page.reply('get_snapshot', { hold: true });
    await page.click('[data-act="disconnect"]');
    assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), true);
    await page.release('disconnect', { err: 'disk full' });
    assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), false);
    assert.equal(await page.text('.error-line'), 'Error: disk full');
    assert.equal(await page.eval(() => window.__stub.held.length), 0);
    await page.close();
  });
});

suite('a failed unlink follows a fresh snapshot and shows its error', () => {
  // Each: where the unlink starts, its error, the snapshot the core holds afterwards, and the
  // view that must show the error.
  const TO_TOOL = ['[data-act="change-model"]', '[data-act="back-tool"]'];
  const cases = [
    { name: 'the key and the connection are gone but the save failed: welcome', snap: connected(), err: 'cannot write state.json: read-only file system', fresh: snapshot({ linked: false, email: null, stored_in: null }), view: 'welcome' },
    { name: 'the removal failed, the connection is back: connected', snap: connected(), steps: TO_TOOL, err: 'cannot remove ~/.config/fish/conf.d/velmora-connect.fish', fresh: connected({ health: LOW }), view: 'connected' },
    { name: 'the removal failed without a connection: tool', snap: snapshot({ installed: true }), err: 'permission denied: /home/u/.bashrc', fresh: snapshot({ installed: true, health: LOW }), view: 'tool' },
    { name: 'in Persian on the welcome view', snap: connected({ lang: null }), err: 'read-only file system', fresh: snapshot({ lang: null, linked: false, email: null }), view: 'welcome', fa: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const start = c.fa ? c.snap : en(c.snap);
      const page = await h.open({ snapshot: start, replies: { list_models: { ok: modelList() }, unlink: { hold: true } } });
      for (const step of c.steps ?? []) await page.click(step);
      await page.click('[data-act="unlink"]');
      await page.click('#modal [data-act="unlink-yes"]');
      await page.reply('get_snapshot', { ok: c.fa ? c.fresh : en(c.fresh) });
      await page.clearCalls();
      await page.release('unlink', { err: c.err });
      assert.deepEqual((await page.calls()).map((x) => x.cmd), ['get_snapshot']);
      assert.equal(await page.view(), c.view);
      assert.equal(await page.text('.error-line'), `${c.fa ? 'خطا' : 'Error'}: ${c.err}`);
      assert.equal(await page.page.getAttribute('.error-line', 'role'), 'alert');
      if (c.view !== 'connected') assert.equal(await page.count('[data-act="back-connected"]'), 0);
      await page.close();
    });
  }

  // A link flow left running (a relink, then the connection came back): each way an unlink
  // ends, the welcome view starts from the beginning.
  const outcomes = [
    { name: 'unlinked', unlink: { ok: snapshot({ linked: false, email: null }) }, error: 0 },
    { name: 'offline_unlink', unlink: { err: 'offline_unlink' }, error: 0 },
    { name: 'any other failure', unlink: { err: 'disk full' }, error: 1 },
  ];
  for (const c of outcomes) {
    test(`${c.name}: a link flow still under way ends`, async () => {
      const page = await h.open({ snapshot: en(connected({ health: { state: 'unlinked' } })), replies: { link_start: { ok: STARTED } } });
      await page.click('[data-act="relink"]');
      assert.equal(await page.eval(() => link.phase), 'waiting');
      await page.emit('state-changed');
      assert.equal(await page.view(), 'connected');
      await page.reply('unlink', c.unlink.ok ? { ok: en(c.unlink.ok) } : c.unlink);
      await page.reply('get_snapshot', { ok: en(snapshot({ linked: false, email: null })) });
      await page.click('[data-act="unlink"]');
      await page.click('#modal [data-act="unlink-yes"]');
      assert.equal(await page.view(), 'welcome');
      assert.equal(await page.eval(() => link.phase), 'idle');
      assert.equal(await page.text('h1'), 'Connect Velmora to your coding tool');
      assert.equal(await page.count('.device-code'), 0);
      assert.equal(await page.count('.error-line'), c.error);
      await page.close();
    });
  }

  test('offline_unlink keeps its notice and shows no error', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { unlink: { err: 'offline_unlink' } } });
    await page.reply('get_snapshot', { ok: en(snapshot({ linked: false, email: null })) });
    await page.click('[data-act="unlink"]');
    await page.click('#modal [data-act="unlink-yes"]');
    assert.equal(await page.view(), 'welcome');
    assert.equal(await page.count('.error-line'), 0);
    assert.match(await page.text('#app > .note.warn'), /^You are offline/);
    await page.close();
  });

  test('a snapshot that is not answered leaves the last one, with the error shown', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { unlink: { err: 'disk full' } } });
    await page.reply('get_snapshot', { err: 'no answer' });
    await page.click('[data-act="unlink"]');
    await page.click('#modal [data-act="unlink-yes"]');
    assert.equal(await page.view(), 'connected');
    assert.equal(await page.text('.error-line'), 'Error: disk full');
    await page.close();
  });

  test('the welcome and tool views show no error that another view gave', async () => {
    const page = await h.open({ snapshot: en(connected()), replies: { disconnect: { err: 'disk full' } } });
    await page.click('[data-act="disconnect"]');
    assert.equal(await page.text('.error-line'), 'Error: disk full');
    // The tray disconnects meanwhile: the tool view follows, without the old error.
    await page.reply('get_snapshot', { ok: en(snapshot({ installed: true })) });
    await page.emit('state-changed');
    assert.equal(await page.view(), 'tool');
    assert.equal(await page.count('.error-line'), 0);
    // And the account is unlinked elsewhere: the welcome view has none either.
    await page.reply('get_snapshot', { ok: en(snapshot({ linked: false, email: null })) });
    await page.emit('state-changed');
    assert.equal(await page.view(), 'welcome');
    assert.equal(await page.count('.error-line'), 0);
    await page.close();
  });
});

suite('a failed action with a snapshot that no longer supports its view', () => {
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
  // Each: the start, the clicks before, the busy button pressed by keyboard, the outcome, and
  // where the focus must be afterwards: a control by its action, or the view's heading.
  const cases = [
    { name: 'connect fails: back on the connect button', snap: snapshot(), steps: TO_ANTHROPIC, busy: 'connect', cmd: 'connect_tool', outcome: { err: 'disk full' }, focus: 'connect' },
    { name: 'connect succeeds: the connected view takes it on its heading', snap: snapshot(), steps: TO_ANTHROPIC, busy: 'connect', cmd: 'connect_tool', outcome: { ok: connected() }, focus: 'Claude Code is connected' },
    { name: 'disconnect fails: back on the disconnect button', snap: connected(), busy: 'disconnect', cmd: 'disconnect', outcome: { err: 'disk full' }, focus: 'disconnect' },
    { name: 'disconnect succeeds: the tool view takes it on its heading', snap: connected(), busy: 'disconnect', cmd: 'disconnect', outcome: { ok: snapshot({ installed: true }) }, focus: 'Choose your tool' },
    { name: 'a link start fails: back on the link button', snap: snapshot({ linked: false, email: null }), busy: 'link', cmd: 'link_start', outcome: { err: 'network error' }, focus: 'link' },
    { name: 'a link starts: the heading of the waiting view', snap: snapshot({ linked: false, email: null }), busy: 'link', cmd: 'link_start', outcome: { ok: STARTED }, focus: 'Approve in your browser' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: en(c.snap), replies: { list_models: { ok: modelList() }, [c.cmd]: { hold: true } } });
      for (const step of c.steps ?? []) await page.click(step);
      await press(page, `[data-act="${c.busy}"]`);
      assert.equal(await page.page.isDisabled(`[data-act="${c.busy}"]`), true);
      assert.notEqual((await page.focusedInfo()).tag, 'BODY', 'not on the body while busy');
      await page.release(c.cmd, c.outcome);
      const f = await page.focusedInfo();
      if (f.tag === 'H1') assert.equal(f.text, c.focus);
      else assert.equal(f.act, c.focus);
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

  test('Enter on Connect, then Enter and Enter again never unlinks', async () => {
    const page = await h.open({ snapshot: en(snapshot()), replies: { list_models: { ok: modelList() }, connect_tool: { ok: connected() } } });
    for (const step of TO_ANTHROPIC) await page.click(step);
    await press(page, '[data-act="connect"]');
    for (let i = 0; i < 2; i++) {
      await page.page.keyboard.press('Enter');
      await page.settle();
    }
    assert.equal(await page.view(), 'connected');
    assert.equal(await page.page.isHidden('#modal'), true);
    assert.equal((await page.calls()).some((x) => x.cmd === 'unlink'), false);
    await page.close();
  });
});

suite('focus after a view change', () => {
  const DESTRUCTIVE = ['unlink', 'unlink-yes', 'remove-all', 'remove-yes', 'disconnect'];
  // Each: the start, the keyboard presses (Enter on each control in turn) and the heading that
  // must then hold the focus.
  const cases = [
    { name: 'a tray disconnect while on the connected view', snap: connected(), focus: '[data-act="change-model"]', event: snapshot({ installed: true }), heading: 'Choose your tool' },
    { name: 'a tray disconnect with the focus on unlink: not kept in the tool view', snap: connected(), focus: '[data-act="unlink"]', event: snapshot({ installed: true }), heading: 'Choose your tool' },
    { name: 'an unlink elsewhere while on the tool view', snap: snapshot(), focus: '[data-act="pick-tool"][data-id="codex"]', event: snapshot({ linked: false, email: null }), heading: 'Connect Velmora to your coding tool' },
    { name: 'continuing to the models', snap: snapshot(), steps: ['[data-act="pick-tool"][data-id="claude-code"]'], enter: ['[data-act="to-models"]'], heading: 'Choose a model' },
    { name: 'going back to the tools', snap: snapshot(), steps: ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]'], enter: ['[data-act="back-tool"]'], heading: 'Choose your tool' },
    { name: 'changing the model', snap: connected(), enter: ['[data-act="change-model"]'], heading: 'Choose a model' },
    { name: 'unlinking by keyboard', snap: connected(), enter: ['[data-act="unlink"]', '#modal [data-act="unlink-yes"]'], unlink: snapshot({ linked: false, email: null }), heading: 'Connect Velmora to your coding tool' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const replies = { list_models: { ok: modelList() } };
      if (c.unlink) replies.unlink = { ok: en(c.unlink) };
      const page = await h.open({ snapshot: en(c.snap), replies });
      for (const step of c.steps ?? []) await page.click(step);
      if (c.focus) await page.page.focus(c.focus);
      for (const control of c.enter ?? []) await press(page, control);
      if (c.event) {
        await page.reply('get_snapshot', { ok: en(c.event) });
        await page.emit('state-changed');
      }
      const f = await page.focusedInfo();
      assert.equal(f.tag, 'H1');
      assert.equal(f.text, c.heading);
      assert.equal(DESTRUCTIVE.includes(f.act), false);
      assert.equal(f.ring, false, 'a heading that script focuses shows no ring');
      await page.close();
    });
  }

  test('the view\'s first control is never chosen for the user', async () => {
    // The account bar comes first on the tool and connected views; nothing lands on it.
    const page = await h.open({ snapshot: en(snapshot()), replies: { list_models: { ok: modelList() }, connect_tool: { ok: connected() }, disconnect: { ok: en(snapshot({ installed: true })) } } });
    const seen = [];
    for (const step of [...TO_ANTHROPIC, '[data-act="connect"]', '[data-act="disconnect"]']) {
      await press(page, step);
      seen.push((await page.focusedInfo()).act);
    }
    assert.deepEqual(seen.filter((act) => DESTRUCTIVE.includes(act)), []);
    await page.close();
  });
});

suite('focus when a dialog closes', () => {
  // Each: the start, how the dialog opens and how it closes, and where the focus goes.
  const cases = [
    { name: 'unlink cancelled: back on the unlink button', snap: connected(), open: '[data-act="unlink"]', close: '#modal [data-act="modal-cancel"]', focus: 'unlink' },
    { name: 'unlink closed by Escape: back on the unlink button', snap: connected(), open: '[data-act="unlink"]', close: 'Escape', focus: 'unlink' },
    { name: 'remove cancelled: back on its link', snap: snapshot({ installed: true }), open: '[data-act="remove-all"]', close: '#modal [data-act="modal-cancel"]', focus: 'remove-all' },
    { name: 'remove confirmed, the link gone: the heading', snap: snapshot({ installed: true }), open: '[data-act="remove-all"]', close: '#modal [data-act="remove-yes"]', replies: { remove_all: { ok: snapshot({ lang: 'en', installed: false }) } }, focus: 'Choose your tool' },
    { name: 'remove confirmed but failed: back on its link', snap: snapshot({ installed: true }), open: '[data-act="remove-all"]', close: '#modal [data-act="remove-yes"]', replies: { remove_all: { err: 'disk full' } }, focus: 'remove-all' },
    { name: 'unlink confirmed but failed: back on the unlink button', snap: connected(), open: '[data-act="unlink"]', close: '#modal [data-act="unlink-yes"]', replies: { unlink: { err: 'disk full' } }, focus: 'unlink' },
    { name: 'the close dialog cancelled: back where the focus was', snap: connected(), focus0: '[data-act="copy-cmd"]', event: 'close-requested', close: '#modal [data-act="modal-cancel"]', focus: 'copy-cmd' },
    { name: 'the close dialog with no focus before: the heading', snap: connected(), event: 'close-requested', close: 'Escape', focus: 'Claude Code is connected' },
    { name: 'the quit warning from the close dialog: back where the close dialog came from', snap: connected(), focus0: '[data-act="change-model"]', event: 'close-requested', then: '#modal [data-act="quit"]', close: 'Escape', replies: { quit_info: { ok: { recent: true } } }, focus: 'change-model' },
    { name: 'a redraw while open: the same control of the new drawing', snap: connected(), open: '[data-act="unlink"]', redraw: true, close: 'Escape', focus: 'unlink' },
    { name: 'the view changed while open: the heading, not the unlink button of the new view', snap: connected(), open: '[data-act="unlink"]', changed: snapshot({ installed: true }), close: 'Escape', focus: 'Choose your tool' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: en(c.snap), replies: c.replies ?? {} });
      if (c.focus0) await page.page.focus(c.focus0);
      if (c.open) await press(page, c.open);
      else await page.emit(c.event);
      if (c.then) await press(page, c.then);
      assert.equal(await page.page.isVisible('#modal'), true);
      if (c.redraw) await page.emit('health', { health: { state: 'low_balance', balance_micro: 1000 }, failures: 0 });
      if (c.changed) {
        await page.reply('get_snapshot', { ok: en(c.changed) });
        await page.emit('state-changed');
      }
      if (c.close === 'Escape') {
        await page.page.keyboard.press('Escape');
        await page.settle();
      } else {
        await press(page, c.close);
      }
      assert.equal(await page.page.isHidden('#modal'), true);
      const f = await page.focusedInfo();
      if (f.tag === 'H1') assert.equal(f.text, c.focus);
      else assert.equal(f.act, c.focus);
      await page.close();
    });
  }
});

suite('focus after cancelling a link and after loading the models', () => {
  test('link-cancel: back on the button that started the link', async () => {
    const page = await h.open({ snapshot: en(snapshot({ linked: false, email: null })), replies: { link_start: { ok: STARTED } } });
    await press(page, '[data-act="link"]');
    await press(page, '[data-act="link-cancel"]');
    assert.equal(await page.eval(() => link.phase), 'idle');
    assert.equal((await page.focusedInfo()).act, 'link');
    await page.close();
  });

  test('link-cancel of a relink: that button is gone, the heading', async () => {
    const page = await h.open({ snapshot: en(connected({ health: { state: 'unlinked' } })), replies: { link_start: { ok: STARTED } } });
    await press(page, '[data-act="relink"]');
    await press(page, '[data-act="link-cancel"]');
    const f = await page.focusedInfo();
    assert.deepEqual([f.tag, f.text], ['H1', 'Connect Velmora to your coding tool']);
    await page.close();
  });

  // Each: where the user puts the focus back on the tool view (none: it stays on the heading).
  const late = [
    { name: 'the heading keeps it', focus: null, want: ['H1', null] },
    { name: 'a tool card keeps it', focus: '[data-act="pick-tool"][data-id="hermes"]', want: ['BUTTON', 'pick-tool'] },
  ];
  for (const c of late) {
    test(`a list that comes after going back to the tools moves no focus: ${c.name}`, async () => {
      const page = await h.open({ snapshot: en(snapshot()), replies: { list_models: { hold: true } } });
      await page.click('[data-act="pick-tool"][data-id="claude-code"]');
      await press(page, '[data-act="to-models"]');
      await press(page, '[data-act="back-tool"]');
      if (c.focus) await page.page.focus(c.focus);
      await page.release('list_models', { ok: modelList() });
      assert.equal(await page.view(), 'tool');
      const f = await page.focusedInfo();
      assert.deepEqual([f.tag, f.act], c.want);
      await page.close();
    });
  }

  // Each: the outcome of the retried load and where the focus goes.
  const retries = [
    { name: 'the list fails again: back on the retry button', list: { err: 'down' }, focus: ['BUTTON', 'to-models'] },
    { name: 'the list loads: the heading', list: { ok: modelList() }, focus: ['H1', null] },
  ];
  for (const c of retries) {
    test(`to-models retried: ${c.name}`, async () => {
      const page = await h.open({ snapshot: en(snapshot()), replies: { list_models: { err: 'down' } } });
      await page.click('[data-act="pick-tool"][data-id="claude-code"]');
      await press(page, '[data-act="to-models"]');
      assert.equal(await page.eval(() => modelsError), true);
      await page.reply('list_models', { hold: true });
      await press(page, '[data-act="to-models"]');
      assert.equal((await page.focusedInfo()).tag, 'H1', 'the heading while it loads');
      await page.release('list_models', c.list);
      const f = await page.focusedInfo();
      assert.deepEqual([f.tag, f.act], c.focus);
      await page.close();
    });
  }
});

suite('overlapping model lists', () => {
  // Opens the models for Claude Code, goes back, picks `second` (the same tool again when
  // none) and opens the models again: two list_models calls held, in that order.
  const twoLoads = async (second) => {
    const page = await h.open({ snapshot: en(snapshot()), replies: { list_models: { hold: true } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    await page.click('[data-act="back-tool"]');
    if (second) await page.click(`[data-act="pick-tool"][data-id="${second}"]`);
    await page.click('[data-act="to-models"]');
    const tools = (await page.calls()).filter((x) => x.cmd === 'list_models').map((x) => x.args.tool);
    assert.deepEqual(tools, ['claude-code', second ?? 'claude-code']);
    return page;
  };
  // Answers the held list_models call at `which` among those still held (in the order of
  // calling), or the one for the tool `which`.
  const answer = (page, which, outcome) =>
    page
      .eval(([which, o]) => {
        const calls = window.__stub.held.filter((x) => x.cmd === 'list_models');
        const h = typeof which === 'number' ? calls[which] : calls.find((x) => x.args.tool === which);
        window.__stub.held.splice(window.__stub.held.indexOf(h), 1);
        if ('err' in o) h.reject(o.err);
        else h.resolve(o.ok);
      }, [which, outcome])
      .then(() => page.settle());
  const companies = (page) => page.eval(() => [...document.querySelectorAll('.company')].map((el) => el.dataset.id));

  test('a failure arriving late leaves the list that loaded', async () => {
    const page = await twoLoads();
    await answer(page, 1, { ok: modelList() });
    assert.equal(await page.count('.company'), 5);
    await answer(page, 0, { err: 'network error: timed out' });
    assert.equal(await page.eval(() => modelsError), false);
    assert.equal(await page.count('.company'), 5);
    assert.equal(await page.count('.note.danger'), 0);
    await page.close();
  });

  test('an older list never replaces the one loading, and the latest is used', async () => {
    const page = await twoLoads();
    await answer(page, 0, { ok: modelList() });
    assert.equal(await page.count('.waiting .spinner'), 1, 'still loading the latest');
    await answer(page, 0, { ok: modelList(CHOICES.slice(6)) });
    assert.deepEqual(await companies(page), ['openai', 'google']);
    await page.close();
  });

  // Each: which reply comes first; the list shown must be the one for the tool now picked.
  // Claude Code's order puts Anthropic first; Codex's puts OpenAI first.
  const lists = { 'claude-code': modelList(), codex: modelList([...CHOICES.slice(6), ...CHOICES.slice(0, 6)]) };
  for (const order of [['claude-code', 'codex'], ['codex', 'claude-code']]) {
    test(`the tool picked before never replaces the current one's list (${order[0]} answered first)`, async () => {
      const page = await twoLoads('codex');
      const firsts = [];
      for (const id of order) {
        await answer(page, id, { ok: lists[id] });
        firsts.push((await companies(page))[0] ?? null);
      }
      assert.equal(await page.eval(() => tool), 'codex');
      assert.equal(firsts[firsts.length - 1], 'openai');
      assert.equal(firsts.includes('anthropic'), false);
      await page.close();
    });
  }

  test('a failure for the tool picked before is dropped too', async () => {
    const page = await twoLoads('hermes');
    await answer(page, 'claude-code', { err: 'down' });
    assert.equal(await page.eval(() => modelsError), false);
    assert.equal(await page.count('.waiting .spinner'), 1);
    await page.close();
  });
});

suite('the focus ring shows for the keys only', () => {
  test('a heading that takes the focus at start shows no ring', async () => {
    const page = await h.open({ snapshot: en(connected()) });
    const f = await page.focusedInfo();
    assert.deepEqual([f.tag, f.ring], ['H1', false]);
    await page.close();
  });

  // Each: how the dialog opens by the pointer, and where Tab, Tab and Shift+Tab move from its
  // first focus.
  const dialogs = [
    { name: 'the unlink dialog', clicks: ['[data-act="unlink"]'], moves: ['modal-cancel', 'unlink-yes', 'modal-cancel'] },
    { name: 'the quit warning', event: 'close-requested', clicks: ['#modal [data-act="quit"]'], moves: ['quit-yes', 'modal-cancel', 'quit-yes'] },
  ];
  for (const d of dialogs) {
    test(`${d.name} opened by a click: Tab and Shift+Tab show the ring where they move`, async () => {
      const page = await h.open({ snapshot: en(connected()), replies: { quit_info: { ok: { recent: true } } } });
      if (d.event) await page.emit(d.event);
      for (const sel of d.clicks) await page.click(sel);
      assert.equal(await page.page.isVisible('#modal'), true);
      const seen = [];
      for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
        await page.page.keyboard.press(key);
        const f = await page.focusedInfo();
        seen.push([f.act, f.ring]);
      }
      assert.deepEqual(seen, d.moves.map((act) => [act, true]));
      await page.close();
    });
  }

  test('a control that Tab reaches after a scroll is clear of the sticky header', async () => {
    const page = await h.open({ snapshot: en(connected()) });
    // From the heading back to the theme button, a little scroll, then forward to Unlink.
    await page.page.keyboard.press('Shift+Tab');
    await page.page.keyboard.press('Shift+Tab');
    assert.equal(await page.eval(() => document.activeElement.id), 'themeBtn');
    await page.page.mouse.move(240, 400);
    await page.page.mouse.wheel(0, 40);
    await page.page.waitForFunction(() => window.scrollY >= 40);
    await page.page.keyboard.press('Tab');
    const place = await page.eval(() => {
      const el = document.activeElement;
      return { act: el.dataset.act, top: el.getBoundingClientRect().top, header: document.querySelector('.top').getBoundingClientRect().bottom, ring: el.matches(':focus-visible') };
    });
    assert.equal(place.act, 'unlink');
    assert.equal(place.ring, true);
    // The ring (3 px, 2 px off) included.
    assert.ok(place.top - 5 >= place.header, `unlink at ${place.top}, header ends at ${place.header}`);
    await page.close();
  });
});

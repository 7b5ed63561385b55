// Actions and the commands they call, dialogs and their keyboard handling, events, copying,
// focus kept across renders and the language switch.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { harness } from './support.mjs';
import { CONNECTION, STARTED, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

const cmds = (calls) => calls.map((c) => c.cmd);

suite('actions call their commands', () => {
  // Each: the page to start from, what to do, and the calls that must follow, in order.
  const cases = [
    {
      name: 'top up opens the billing page',
      snap: connected(),
      steps: ['[data-act="open"]'],
      calls: [{ cmd: 'open_site', args: { path: '/dashboard#billing' } }],
    },
    {
      name: 'reopen sends the verification path and query without the fragment',
      snap: snapshot({ linked: false }),
      steps: ['[data-act="link"]', '[data-act="reopen"]'],
      calls: [{ cmd: 'link_start', args: {} }, { cmd: 'open_site', args: { path: '/device?code=WXYZ-2048' } }],
    },
    {
      name: 'the key-limit note opens the keys page',
      snap: snapshot({ linked: false }),
      steps: ['[data-act="link"]', { emit: 'link', payload: { status: 'key_limit', detail: null } }, '[data-act="open"]'],
      calls: [{ cmd: 'link_start', args: {} }, { cmd: 'open_site', args: { path: '/dashboard#keys' } }],
    },
    {
      name: 'cancel stops the link and goes back to the start',
      snap: snapshot({ linked: false }),
      steps: ['[data-act="link"]', '[data-act="link-cancel"]'],
      calls: [{ cmd: 'link_start', args: {} }, { cmd: 'link_cancel', args: {} }],
      after: { phase: 'idle', view: 'welcome' },
    },
    {
      name: 'continue loads the models of the picked tool',
      snap: snapshot(),
      steps: ['[data-act="pick-tool"][data-id="codex"]', '[data-act="to-models"]'],
      calls: [{ cmd: 'list_models', args: { tool: 'codex' } }],
      after: { view: 'models' },
    },
    {
      name: 'connect sends the tool and the chosen model, then shows the connection',
      snap: snapshot(),
      replies: { connect_tool: { ok: connected() } },
      steps: ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="anthropic"]', '[data-act="pick-model"][data-slug="claude-sonnet-4-5"]', '[data-act="connect"]'],
      calls: [{ cmd: 'list_models', args: { tool: 'claude-code' } }, { cmd: 'connect_tool', args: { tool: 'claude-code', model: 'claude-sonnet-4-5' } }],
      after: { view: 'connected' },
    },
    {
      name: 'change model starts from the connection',
      snap: connected(),
      steps: ['[data-act="change-model"]'],
      calls: [{ cmd: 'list_models', args: { tool: 'claude-code' } }],
      after: { view: 'models', chosen: 'claude-sonnet-4-5', tool: 'claude-code' },
    },
    {
      name: 'disconnect goes to the tool view with the tool still marked',
      snap: connected(),
      replies: { disconnect: { ok: snapshot({ installed: true }) } },
      steps: ['[data-act="change-model"]', '[data-act="back-tool"]', '[data-act="back-connected"]', '[data-act="disconnect"]'],
      calls: [{ cmd: 'list_models', args: { tool: 'claude-code' } }, { cmd: 'disconnect', args: {} }],
      after: { view: 'tool', pressed: 'claude-code' },
    },
    {
      name: 'complete removal asks first',
      snap: snapshot({ installed: true }),
      replies: { remove_all: { ok: snapshot() } },
      steps: ['[data-act="remove-all"]', '#modal [data-act="remove-yes"]'],
      calls: [{ cmd: 'remove_all', args: {} }],
      after: { view: 'tool', modal: false },
    },
    {
      name: 'hide from the close dialog',
      snap: connected(),
      steps: [{ emit: 'close-requested' }, '#modal [data-act="hide"]'],
      calls: [{ cmd: 'hide_window', args: {} }],
      after: { modal: false },
    },
    {
      name: 'quit with no recent use quits at once',
      snap: connected(),
      replies: { quit_info: { ok: { recent: false } } },
      steps: [{ emit: 'close-requested' }, '#modal [data-act="quit"]'],
      calls: [{ cmd: 'quit_info', args: {} }, { cmd: 'quit', args: {} }],
    },
    {
      name: 'quit after recent use warns, and quit anyway quits',
      snap: connected(),
      replies: { quit_info: { ok: { recent: true } } },
      steps: [{ emit: 'close-requested' }, '#modal [data-act="quit"]', '#modal [data-act="quit-yes"]'],
      calls: [{ cmd: 'quit_info', args: {} }, { cmd: 'quit', args: {} }],
      between: { after: 2, title: 'Quit Velmora Connect?' },
    },
    {
      name: 'relink while linked shows the link flow',
      snap: connected({ health: { state: 'unlinked' } }),
      steps: ['[data-act="relink"]'],
      calls: [{ cmd: 'link_start', args: {} }],
      after: { view: 'welcome', phase: 'waiting' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({
        snapshot: { ...c.snap, lang: 'en' },
        replies: { link_start: { ok: STARTED }, list_models: { ok: modelList() }, ...(c.replies ?? {}) },
      });
      await page.clearCalls();
      for (const [i, step] of c.steps.entries()) {
        if (typeof step === 'string') await page.click(step);
        else await page.emit(step.emit, step.payload ?? null);
        if (c.between?.after === i + 1) assert.equal(await page.text('#modalTitle'), c.between.title);
      }
      assert.deepEqual(await page.calls(), c.calls);
      const a = c.after ?? {};
      if (a.view) assert.equal(await page.view(), a.view);
      if (a.phase) assert.equal(await page.eval(() => link.phase), a.phase);
      if (a.chosen) assert.deepEqual(await page.eval(() => [chosen, tool]), [a.chosen, a.tool]);
      if (a.pressed) assert.equal(await page.page.getAttribute(`[data-act="pick-tool"][data-id="${a.pressed}"]`, 'aria-pressed'), 'true');
      if ('modal' in a) assert.equal(await page.page.isHidden('#modal'), !a.modal);
      await page.close();
    });
  }

  test('picking the same tool keeps the chosen model, another tool clears it', async () => {
    const page = await h.open({ snapshot: snapshot(), replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    await page.click('[data-act="pick-company"][data-id="openai"]');
    await page.click('[data-act="pick-model"]');
    await page.click('[data-act="back-companies"]');
    await page.click('[data-act="back-tool"]');
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    assert.equal(await page.eval(() => chosen), 'gpt-5-mini');
    await page.click('[data-act="to-models"]');
    assert.equal(await page.eval(() => chosen), 'gpt-5-mini', 'still in the list: kept');
    assert.equal(await page.page.getAttribute('[data-act="pick-company"][data-id="openai"]', 'aria-current'), 'true');
    await page.click('[data-act="back-tool"]');
    await page.click('[data-act="pick-tool"][data-id="hermes"]');
    assert.equal(await page.eval(() => chosen), null);
    await page.close();
  });

  test('connect: busy while running; a failure stays on the models view with the error', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en' }), replies: { list_models: { ok: modelList() }, connect_tool: { hold: true } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    await page.click('[data-act="pick-company"][data-id="anthropic"]');
    await page.click('[data-act="connect"]');
    assert.equal(await page.page.isDisabled('[data-act="connect"]'), true);
    await page.release('connect_tool', { err: 'permission denied: /home/u/.bashrc' });
    assert.equal(await page.view(), 'models');
    assert.equal(await page.text('.error-line'), 'Error: permission denied: /home/u/.bashrc');
    assert.equal(await page.page.getAttribute('.error-line', 'role'), 'alert');
    assert.equal(await page.page.isDisabled('[data-act="connect"]'), false);
    await page.click('[data-act="pick-model"][data-slug="claude-opus-4-1"]');
    assert.equal(await page.count('.error-line'), 0, 'the next action clears the error');
    await page.close();
  });

  test('disconnect: disabled while running; a failure shows its error on the connected view', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }), replies: { disconnect: { hold: true } } });
    await page.click('[data-act="disconnect"]');
    assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), true);
    await page.release('disconnect', { err: 'disk full' });
    assert.equal(await page.view(), 'connected');
    assert.equal(await page.text('.error-line'), 'Error: disk full');
    assert.equal(await page.page.isDisabled('[data-act="disconnect"]'), false);
    await page.close();
  });

  test('a rejected link start shows the failed phase, not the error text', async () => {
    const page = await h.open({ snapshot: snapshot({ linked: false }), replies: { link_start: { err: 'network error: refused' } } });
    await page.click('[data-act="link"]');
    assert.equal(await page.eval(() => [link.phase, errorText]).then(JSON.stringify), JSON.stringify(['failed', '']));
    assert.doesNotMatch(await page.text('#app'), /refused/);
    await page.close();
  });

  test('a failed model list retries from its notice', async () => {
    const page = await h.open({ snapshot: snapshot(), replies: { list_models: [{ err: 'network error: down' }, { ok: modelList() }] } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    assert.equal(await page.eval(() => modelsError), true);
    await page.click('[data-act="to-models"]');
    assert.equal(await page.eval(() => modelsError), false);
    assert.equal(await page.count('.company'), 5);
    assert.deepEqual(cmds(await page.calls()), ['get_snapshot', 'list_models', 'list_models']);
    await page.close();
  });
});

suite('unlinking', () => {
  const outcomes = [
    { name: 'confirmed by the service', unlink: { ok: snapshot({ linked: false, email: null }) }, calls: ['unlink'], notice: false },
    { name: 'offline: refreshed, local unlink noticed', unlink: { err: 'offline_unlink' }, calls: ['unlink', 'get_snapshot'], notice: true },
  ];
  for (const c of outcomes) {
    test(c.name, async () => {
      const page = await h.open({
        snapshot: connected({ lang: 'en' }),
        replies: { unlink: c.unlink },
      });
      await page.reply('get_snapshot', { ok: snapshot({ lang: 'en', linked: false, email: null }) });
      await page.clearCalls();
      await page.click('[data-act="unlink"]');
      assert.equal(await page.text('#modalTitle'), 'Unlink your account?');
      await page.click('#modal [data-act="unlink-yes"]');
      assert.deepEqual(cmds(await page.calls()), c.calls);
      assert.equal(await page.view(), 'welcome');
      assert.equal(await page.eval(() => link.phase), 'idle');
      assert.equal(await page.page.isHidden('#modal'), true);
      const last = await page.eval(() => document.querySelector('#app').lastElementChild.outerHTML);
      assert.equal(last.includes('You are offline: the key was removed from this computer'), c.notice);
      if (c.notice) assert.match(last, /^<div class="note warn"/);
      await page.close();
    });
  }

  test('any other failure is an error: the page stays with a fresh snapshot', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }), replies: { unlink: { err: 'cannot remove ~/.zshrc' } } });
    await page.clearCalls();
    await page.click('[data-act="unlink"]');
    await page.click('#modal [data-act="unlink-yes"]');
    assert.deepEqual(cmds(await page.calls()), ['unlink', 'get_snapshot']);
    assert.equal(await page.view(), 'connected');
    assert.equal(await page.text('.error-line'), 'Error: cannot remove ~/.zshrc');
    await page.close();
  });
});

suite('dialogs', () => {
  const dialogs = [
    {
      name: 'unlink',
      open: { click: '[data-act="unlink"]' },
      title: 'Unlink your account?',
      buttons: [['unlink-yes', 'Unlink', 'btn danger block'], ['modal-cancel', 'Cancel', 'btn ghost block']],
      first: 0,
    },
    {
      name: 'remove',
      snap: snapshot({ lang: 'en', installed: true }),
      open: { click: '[data-act="remove-all"]' },
      title: 'Remove Velmora Connect\'s settings completely?',
      buttons: [['remove-yes', 'Remove completely', 'btn danger block'], ['modal-cancel', 'Cancel', 'btn ghost block']],
      first: 0,
    },
    {
      name: 'close',
      open: { emit: 'close-requested' },
      title: 'Close the window?',
      body: 'Hide the app in the system tray (next to the clock) and Claude Code keeps working. If you quit, terminals that use Velmora stop.',
      buttons: [['hide', 'Hide to tray', 'btn primary block'], ['quit', 'Quit', 'btn ghost block'], ['modal-cancel', 'Cancel', 'btn ghost block']],
      first: 0,
    },
    {
      name: 'quit warning',
      open: { emit: 'quit-requested' },
      title: 'Quit Velmora Connect?',
      buttons: [['quit-yes', 'Quit anyway', 'btn danger block'], ['modal-cancel', 'Cancel', 'btn ghost block']],
      first: 1,
    },
  ];
  for (const d of dialogs) {
    test(`${d.name}: content, first focus, Tab and Shift+Tab wrap, Escape closes`, async () => {
      const page = await h.open({ snapshot: d.snap ?? connected({ lang: 'en' }) });
      if (d.open.click) await page.click(d.open.click);
      else await page.emit(d.open.emit);
      assert.equal(await page.page.isVisible('#modal'), true);
      assert.equal(await page.text('#modal [role="dialog"] #modalTitle'), d.title);
      assert.equal(await page.page.getAttribute('#modal [role="dialog"]', 'aria-labelledby'), 'modalTitle');
      assert.equal(await page.page.getAttribute('#modal [role="dialog"]', 'aria-modal'), 'true');
      if (d.body) assert.equal(await page.text('#modal p'), d.body);
      const buttons = await page.eval(() => [...document.querySelectorAll('#modal button')].map((b) => [b.dataset.act, b.textContent, b.className]));
      assert.deepEqual(buttons, d.buttons);
      const acts = d.buttons.map((b) => b[0]);
      const n = acts.length;
      assert.equal((await page.focusedInfo()).act, acts[d.first]);
      const order = [];
      for (let i = 0; i < n + 1; i++) {
        await page.page.keyboard.press('Tab');
        order.push((await page.focusedInfo()).act);
      }
      assert.deepEqual(order, Array.from({ length: n + 1 }, (_, k) => acts[(d.first + 1 + k) % n]));
      const back = [];
      for (let i = 0; i < n + 1; i++) {
        await page.page.keyboard.press('Shift+Tab');
        back.push((await page.focusedInfo()).act);
      }
      const start = (d.first + n + 1) % n;
      assert.deepEqual(back, Array.from({ length: n + 1 }, (_, k) => acts[(((start - 1 - k) % n) + n) % n]));
      await page.page.keyboard.press('Escape');
      assert.equal(await page.page.isHidden('#modal'), true);
      await page.page.keyboard.press('Tab');
      assert.notEqual((await page.focusedInfo()).act, acts[0], 'a hidden dialog keeps no focus trap');
      await page.close();
    });
  }

  test('with focus on no dialog button, Tab takes the first and Shift+Tab the one before the last', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    await page.emit('close-requested');
    await page.eval(() => document.getElementById('langBtn').focus());
    await page.page.keyboard.press('Tab');
    assert.equal((await page.focusedInfo()).act, 'hide');
    await page.eval(() => document.activeElement.blur());
    await page.page.keyboard.press('Shift+Tab');
    assert.equal((await page.focusedInfo()).act, 'quit');
    await page.close();
  });

  test('the window gaining focus hands it to the open dialog', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    await page.emit('quit-requested');
    await page.eval(() => document.getElementById('themeBtn').focus());
    await page.eval(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal((await page.focusedInfo()).act, 'modal-cancel');
    await page.close();
  });

  test('the close dialog names no tool when nothing is connected', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en' }) });
    await page.emit('close-requested');
    assert.equal(await page.text('#modal p'), 'Hide the app in the system tray (next to the clock) and  keeps working. If you quit, terminals that use Velmora stop.');
    await page.close();
  });
});

suite('events', () => {
  test('a health event before the first snapshot is dropped; later ones redraw', async () => {
    const page = await h.open({ replies: { get_snapshot: { hold: true } }, wait: false });
    await page.page.waitForFunction(() => window.__stub.held.length === 1);
    await page.emit('health', { health: { state: 'offline', error: 'x' }, failures: 4 });
    assert.equal(await page.eval(() => snap), null);
    await page.release('get_snapshot', { ok: connected({ lang: 'en', health: null, failures: 0 }) });
    assert.equal(await page.text('.pill'), 'Checking…');
    await page.emit('health', { health: { state: 'low_balance', balance_micro: 420000 }, failures: 0 });
    assert.equal(await page.text('.pill'), 'Low balance');
    assert.equal(await page.text('.balance b'), '$0.42');
    await page.emit('health', { health: { state: 'offline', error: 'gateway status 502' }, failures: 3 });
    assert.equal(await page.text('.pill'), 'Can\'t reach Velmora');
    assert.deepEqual(await page.eval(() => [snap.failures, snap.connection.tool]), [3, 'claude-code']);
    await page.close();
  });

  test('a health event redraws the models view but not the tool view', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en' }), replies: { list_models: { ok: modelList() } } });
    await page.eval(() => document.querySelector('#app section').setAttribute('data-probe', '1'));
    await page.emit('health', { health: { state: 'connected', balance_micro: 3000000, unlimited: false }, failures: 0 });
    assert.equal(await page.count('section[data-probe]'), 1, 'tool view not redrawn');
    await page.click('[data-act="pick-tool"][data-id="codex"]');
    await page.click('[data-act="to-models"]');
    await page.emit('health', { health: { state: 'low_balance', balance_micro: 10 }, failures: 0 });
    assert.equal(await page.text('.balance b'), '$0');
    await page.close();
  });

  test('link progress: phases follow the events; away from the welcome view nothing is redrawn', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en', linked: false, email: null }), replies: { link_start: { ok: STARTED } } });
    await page.click('[data-act="link"]');
    for (const status of ['network', 'key_limit', 'network']) {
      await page.emit('link', { status, detail: status === 'network' ? 'network error: x' : null });
      assert.deepEqual(await page.eval(() => [link.phase, link.user_code, link.url]), [status, 'WXYZ-2048', STARTED.verification_url]);
    }
    await page.emit('link', { status: 'pending', detail: null });
    assert.equal(await page.eval(() => link.phase), 'network', 'unknown statuses change nothing');
    await page.eval(() => {
      view = 'tool';
      snap.linked = true;
      render();
      document.querySelector('#app section').setAttribute('data-probe', '1');
    });
    await page.emit('link', { status: 'key_limit', detail: null });
    assert.equal(await page.eval(() => link.phase), 'key_limit');
    assert.equal(await page.count('section[data-probe]'), 1);
    await page.close();
  });

  const linked = [
    { name: 'linked leads to the tool view', after: snapshot({ lang: 'en' }), view: 'tool' },
    { name: 'linked with a stored connection leads to the connected view', after: connected({ lang: 'en' }), view: 'connected' },
  ];
  for (const c of linked) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: snapshot({ lang: 'en', linked: false, email: null }), replies: { link_start: { ok: STARTED } } });
      await page.click('[data-act="link"]');
      await page.reply('get_snapshot', { ok: c.after });
      await page.clearCalls();
      await page.emit('link', { status: 'linked', detail: null });
      assert.deepEqual(cmds(await page.calls()), ['get_snapshot']);
      assert.equal(await page.view(), c.view);
      assert.equal(await page.eval(() => link.phase), 'idle');
      await page.close();
    });
  }

  test('state-changed refreshes and routes: a tray disconnect leads to the tool view', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    await page.reply('get_snapshot', { ok: snapshot({ lang: 'en', installed: true }) });
    await page.clearCalls();
    await page.emit('state-changed');
    assert.deepEqual(cmds(await page.calls()), ['get_snapshot']);
    assert.equal(await page.view(), 'tool');
    await page.close();
  });
});

suite('copying the command', () => {
  test('confirmation for 1600 ms, then cleared', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }), clock: true });
    await page.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.page.url()).origin });
    await page.click('[data-act="copy-cmd"]');
    // The clipboard answers through the browser process, a few tasks later.
    await page.page.locator('.term-copy', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.eval(() => navigator.clipboard.readText()), 'claude');
    await page.page.clock.runFor(1599);
    await page.settle();
    assert.equal(await page.text('.term-copy'), 'Copied');
    await page.page.clock.runFor(1);
    await page.settle();
    assert.equal(await page.text('.term-copy'), 'Copy');
    await page.close();
  });

  test('the confirmation ends while away without redrawing the other view', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }), clock: true, replies: { list_models: { ok: modelList() } } });
    await page.eval(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      window.__copies = [];
      const orig = document.execCommand.bind(document);
      document.execCommand = (name) => {
        window.__copies.push([name, document.querySelector('textarea')?.value, document.activeElement.tagName]);
        return orig(name);
      };
    });
    await page.click('[data-act="copy-cmd"]');
    assert.deepEqual(await page.eval(() => window.__copies), [['copy', 'claude', 'TEXTAREA']]);
    assert.equal(await page.count('textarea'), 0);
    assert.equal((await page.focusedInfo()).act, 'copy-cmd', 'the copy button keeps the focus');
    assert.equal(await page.eval(() => copied), true);
    await page.click('[data-act="change-model"]');
    await page.eval(() => document.querySelector('#app section').setAttribute('data-probe', '1'));
    await page.page.clock.runFor(1600);
    await page.settle();
    assert.equal(await page.eval(() => copied), false);
    assert.equal(await page.count('section[data-probe]'), 1);
    await page.close();
  });

  test('a copy command that throws fails the action', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    await page.eval(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = () => {
        throw new Error('copy is blocked');
      };
    });
    await page.click('[data-act="copy-cmd"]');
    assert.equal(await page.text('.term-copy'), 'Copy');
    assert.equal(await page.text('.error-line'), 'Error: copy is blocked');
    assert.equal(await page.count('textarea'), 0);
    await page.close();
  });
});

suite('focus', () => {
  test('a focused card keeps the focus across a redraw', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en' }), replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    await page.page.focus('[data-act="pick-company"][data-id="openai"]');
    await page.page.keyboard.press('Enter');
    await page.settle();
    assert.deepEqual(await page.focusedInfo().then((f) => [f.act, f.slug]), ['pick-model', 'gpt-5-mini'], 'opening a company focuses its first model');
    await page.click('[data-act="back-companies"]');
    assert.deepEqual(await page.focusedInfo().then((f) => [f.act, f.id]), ['pick-company', 'openai'], 'going back focuses the company left');
    await page.page.focus('[data-act="pick-company"][data-id="google"]');
    await page.emit('health', { health: { state: 'connected', balance_micro: 2000000, unlimited: true }, failures: 0 });
    const f = await page.focusedInfo();
    assert.deepEqual([f.act, f.id], ['pick-company', 'google']);
    assert.equal(await page.eval(() => document.activeElement.isConnected), true);
    await page.click('[data-act="pick-company"][data-id="anthropic"]');
    await page.page.focus('[data-act="pick-model"][data-slug="claude-opus-4-1"]');
    await page.page.keyboard.press('Space');
    await page.settle();
    assert.deepEqual(await page.focusedInfo().then((x) => [x.act, x.slug]), ['pick-model', 'claude-opus-4-1']);
    assert.equal(await page.page.getAttribute('[data-slug="claude-opus-4-1"]', 'aria-pressed'), 'true');
    await page.close();
  });

  test('focus outside the page content is left alone', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    await page.page.focus('#themeBtn');
    await page.emit('health', { health: { state: 'connected', balance_micro: 2000000, unlimited: false }, failures: 0 });
    assert.equal(await page.eval(() => document.activeElement.id), 'themeBtn');
    await page.close();
  });
});

suite('language switch', () => {
  test('switching redraws in the other language and saves it; a failed save is ignored', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: null }), replies: { set_lang: { err: 'read-only file system' } } });
    const before = await page.eval(() => [document.documentElement.lang, document.documentElement.dir, langBtn.textContent, langBtn.getAttribute('aria-label'), langBtn.lang, themeBtn.getAttribute('aria-label')]);
    assert.deepEqual(before, ['fa', 'rtl', 'EN', 'Switch to English', 'en', 'تم روشن/تیره']);
    await page.clearCalls();
    await page.click('#langBtn');
    assert.deepEqual(await page.calls(), [{ cmd: 'set_lang', args: { lang: 'en' } }]);
    const afterSwitch = await page.eval(() => [document.documentElement.lang, document.documentElement.dir, langBtn.textContent, langBtn.getAttribute('aria-label'), langBtn.lang, themeBtn.title]);
    assert.deepEqual(afterSwitch, ['en', 'ltr', 'FA', 'تغییر به فارسی', 'fa', 'Light/dark theme']);
    assert.equal(await page.text('h1'), 'Choose your tool');
    assert.equal(await page.count('.error-line'), 0);
    await page.click('#langBtn');
    assert.deepEqual((await page.lastCall()).args, { lang: 'fa' });
    assert.equal(await page.text('h1'), 'ابزارتان را انتخاب کنید');
    await page.close();
  });

  test('the back arrow and the account bar mirror with the direction', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'fa', connection: CONNECTION }), replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="change-model"]');
    const arrow = () => page.eval(() => getComputedStyle(document.querySelector('.back .arrow')).transform);
    const layout = () =>
      page.eval(() => {
        const b = document.querySelector('.back').getBoundingClientRect();
        return b.left < window.innerWidth / 2 ? 'left' : 'right';
      });
    assert.equal(await arrow(), 'matrix(-1, 0, 0, 1, 0, 0)');
    assert.equal(await layout(), 'right');
    await page.click('#langBtn');
    assert.equal(await arrow(), 'none');
    assert.equal(await layout(), 'left');
    await page.close();
  });
});

// What each view shows for a given snapshot, model list and link phase.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { harness } from './support.mjs';
import { CHOICES, CONNECTION, STARTED, choice, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

suite('routing from the first snapshot', () => {
  const cases = [
    { name: 'not linked', snap: snapshot({ linked: false, email: null }), view: 'welcome', marker: '[data-act="link"]' },
    { name: 'linked, nothing connected', snap: snapshot(), view: 'tool', marker: '[data-act="pick-tool"]' },
    { name: 'connected', snap: connected(), view: 'connected', marker: '[data-act="copy-cmd"]' },
    { name: 'not linked wins over a stored connection', snap: snapshot({ linked: false, connection: CONNECTION }), view: 'welcome', marker: '[data-act="link"]' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: c.snap });
      assert.equal(await page.view(), c.view);
      assert.ok((await page.count(c.marker)) > 0);
      assert.deepEqual((await page.calls()).map((x) => x.cmd), ['get_snapshot']);
      await page.close();
    });
  }

  const langs = [
    [null, 'fa', 'rtl', 'EN'],
    ['fa', 'fa', 'rtl', 'EN'],
    ['en', 'en', 'ltr', 'FA'],
    ['EN', 'fa', 'rtl', 'EN'],
  ];
  for (const [stored, lang, dir, button] of langs) {
    test(`language ${JSON.stringify(stored)} shows ${lang}`, async () => {
      const page = await h.open({ snapshot: snapshot({ lang: stored }) });
      const attrs = await page.eval(() => [document.documentElement.lang, document.documentElement.dir, document.getElementById('langBtn').textContent]);
      assert.deepEqual(attrs, [lang, dir, button]);
      assert.equal(await page.text('h1'), lang === 'en' ? 'Choose your tool' : 'ابزارتان را انتخاب کنید');
      await page.close();
    });
  }
});

suite('welcome view', () => {
  // How each phase is reached, and what it must and must not show.
  const phases = [
    { phase: 'idle', title: 'Connect Velmora to your coding tool', list: true, link: 'Link Velmora account', hint: true },
    { phase: 'starting', title: 'Connect Velmora to your coding tool', list: true, link: 'Getting ready…', disabled: true, hint: true },
    { phase: 'failed', title: 'Connect Velmora to your coding tool', list: true, link: 'Link Velmora account', hint: true, danger: 'Could not reach velmora.net' },
    { phase: 'waiting', title: 'Approve in your browser', code: true, row: true },
    { phase: 'key_limit', title: 'Approve in your browser', code: true, row: true, warn: 'Your account has 10 active keys', keys: true },
    { phase: 'network', title: 'Approve in your browser', code: true, row: true, plain: 'No internet connection; trying again…' },
    { phase: 'denied', title: 'Approve in your browser', link: 'Try again', warn: 'The link request was denied' },
    { phase: 'expired', title: 'Approve in your browser', link: 'Try again', warn: 'This code has expired' },
  ];
  for (const c of phases) {
    test(`phase ${c.phase}`, async () => {
      const replies = { link_start: c.phase === 'starting' ? { hold: true } : c.phase === 'failed' ? { err: 'network error: refused' } : { ok: STARTED } };
      const page = await h.open({ snapshot: snapshot({ linked: false, email: null, lang: 'en' }), replies });
      if (c.phase !== 'idle') await page.click('[data-act="link"]');
      if (!['idle', 'starting', 'failed', 'waiting'].includes(c.phase)) await page.emit('link', { status: c.phase, detail: null });
      assert.equal(await page.eval(() => link.phase), c.phase);
      assert.equal(await page.text('h1'), c.title);
      assert.equal(await page.count('.steps span.on'), 1);
      assert.equal(await page.count('.welcome-list li'), c.list ? 4 : 0);
      if (c.link) {
        assert.equal(await page.text('[data-act="link"]'), c.link);
        assert.equal(await page.page.isDisabled('[data-act="link"]'), Boolean(c.disabled));
      } else {
        assert.equal(await page.count('[data-act="link"]'), 0);
      }
      assert.equal(await page.count('.note.info'), c.hint ? 1 : 0);
      if (c.hint) assert.match(await page.text('.note.info'), /^velmora\.net opens in your browser/);
      assert.equal(await page.count('.note.danger'), c.danger ? 1 : 0);
      if (c.danger) assert.match(await page.text('.note.danger'), new RegExp(c.danger));
      assert.equal(await page.count('.note.warn'), c.warn ? 1 : 0);
      if (c.warn) assert.match(await page.text('.note.warn'), new RegExp(c.warn));
      if (c.plain) assert.equal(await page.text('.note:not(.info):not(.warn):not(.danger)'), c.plain);
      assert.equal(await page.count('.device-code'), c.code ? 1 : 0);
      if (c.code) {
        assert.equal(await page.text('.device-code'), 'WXYZ-2048');
        assert.equal(await page.page.getAttribute('.device-code', 'aria-label'), 'WXYZ-2048');
        assert.equal(await page.text('.waiting'), 'Waiting for your approval…');
      }
      assert.equal(await page.count('[data-act="open"][data-path="/dashboard#keys"]'), c.keys ? 1 : 0);
      assert.equal(await page.count('[data-act="reopen"]') + (await page.count('[data-act="link-cancel"]')), c.row ? 2 : 0);
      assert.equal(await page.count('.error-line'), 0);
      await page.close();
    });
  }

  test('a code keeps ASCII digits in Persian; the step numbers are Persian', async () => {
    const page = await h.open({ snapshot: snapshot({ linked: false }), replies: { link_start: { ok: STARTED } } });
    const counter = await page.eval(() => getComputedStyle(document.querySelector('.welcome-list li'), '::before').content);
    assert.match(counter, /persian/);
    await page.click('[data-act="link"]');
    assert.equal(await page.text('.device-code'), 'WXYZ-2048');
    await page.close();
  });
});

suite('tool view', () => {
  const cases = [
    { name: 'nothing picked', snap: snapshot(), pick: null, next: false, notFound: false },
    { name: 'an installed tool picked', snap: snapshot(), pick: 'claude-code', next: true, notFound: false },
    { name: 'a tool that is not installed', snap: snapshot(), pick: 'codex', next: true, notFound: true },
    { name: 'key kept in a file', snap: snapshot({ stored_in: 'file' }), pick: null, next: false, notFound: false, fileStore: true },
    { name: 'set-up left, nothing connected', snap: snapshot({ installed: true }), pick: null, next: false, notFound: false, remove: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await h.open({ snapshot: { ...c.snap, lang: 'en' } });
      if (c.pick) await page.click(`[data-act="pick-tool"][data-id="${c.pick}"]`);
      const cards = await page.eval(() =>
        [...document.querySelectorAll('[data-act="pick-tool"]')].map((b) => [b.dataset.id, b.getAttribute('aria-pressed'), b.querySelector('.badge').textContent, b.querySelector('.choice-desc').textContent]),
      );
      assert.deepEqual(cards, [
        ['claude-code', String(c.pick === 'claude-code'), 'Installed', 'Anthropic\'s coding assistant for the terminal'],
        ['codex', String(c.pick === 'codex'), 'Not found', 'OpenAI\'s coding assistant for the terminal'],
        ['hermes', 'false', 'Installed', 'Nous Research\'s AI agent'],
      ]);
      assert.equal(await page.page.isDisabled('[data-act="to-models"]'), !c.next);
      const notes = await page.eval(() => [...document.querySelectorAll('.note')].map((n) => n.className + ': ' + n.textContent));
      assert.equal(notes.some((n) => n.includes('This tool was not found on this computer.')), c.notFound);
      assert.equal(notes.some((n) => n.startsWith('note warn') && n.includes('secure keychain')), Boolean(c.fileStore));
      assert.equal(await page.count('[data-act="remove-all"]'), c.remove ? 1 : 0);
      assert.equal(await page.count('[data-act="back-connected"]'), 0);
      assert.equal(await page.text('.account bdi'), 'n***@example.com');
      assert.equal(await page.count('.steps span.on'), 2);
      await page.close();
    });
  }

  test('with a connection: back to it, no complete removal; an unlisted tool counts as not installed', async () => {
    const conn = { ...CONNECTION, tool: 'aider', tool_name: 'Aider', command: 'aider', model: 'gpt-5-mini' };
    const snap = { ...snapshot({ lang: 'en', installed: true, connection: conn }), tools: [...snapshot().tools, { id: 'aider', name: 'Aider', command: 'aider', installed: false }] };
    const page = await h.open({ snapshot: snap, replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="change-model"]');
    await page.click('[data-act="back-tool"]');
    assert.equal(await page.view(), 'tool');
    assert.equal(await page.count('[data-act="back-connected"]'), 1);
    assert.equal(await page.count('[data-act="remove-all"]'), 0);
    assert.equal(await page.page.getAttribute('[data-id="aider"]', 'aria-pressed'), 'true');
    assert.equal(await page.text('[data-id="aider"] .choice-desc'), 'desc-aider');
    assert.match(await page.text('.note'), /This tool was not found/);
    await page.eval(() => {
      snap.tools = snap.tools.filter((x) => x.id !== 'aider');
      render();
    });
    assert.match(await page.text('.note'), /This tool was not found/);
    await page.close();
  });
});

// Opens the models view for Claude Code with the given list (and language).
async function modelsView(opts = {}) {
  const page = await h.open({
    snapshot: snapshot({ lang: opts.lang ?? 'en', health: opts.health ?? null }),
    replies: { list_models: opts.list ?? { ok: modelList() } },
  });
  await page.click('[data-act="pick-tool"][data-id="claude-code"]');
  await page.click('[data-act="to-models"]');
  return page;
}

suite('models view', () => {
  test('company cards: order, names, counts, prices, unknown provider, odd count', async () => {
    const page = await modelsView();
    const cards = await page.eval(() =>
      [...document.querySelectorAll('[data-act="pick-company"]')].map((b) => [
        b.dataset.id,
        b.querySelector('.company-name').textContent,
        b.querySelector('.count').textContent,
        b.querySelector('.from').textContent,
        b.getAttribute('aria-current'),
        b.querySelector('.logo svg') ? 'mark' : b.querySelector('.logo-letter').textContent,
      ]),
    );
    assert.deepEqual(cards, [
      ['anthropic', 'Anthropic', '3 models', 'from $0.054 per task', 'true', 'mark'],
      ['deepseek', 'DeepSeek', '2 models', 'Free', null, 'mark'],
      ['acme', 'Acme', '1 model', 'from $0.0001 per task', null, 'A'],
      ['openai', 'OpenAI', '1 model', 'from $0.013 per task', null, 'mark'],
      ['google', 'Google', '1 model', 'from $0.068 per task', null, 'mark'],
    ]);
    assert.equal(await page.eval(() => chosen), 'claude-haiku-4-5');
    assert.equal(await page.text('h1'), 'Choose a model');
    assert.match(await page.text('.intro .sub'), /^Choose a company first/);
    assert.equal(await page.count('[data-act="back-tool"]'), 1);
    assert.equal(await page.count('[data-act="connect"]'), 0);
    assert.equal(
      await page.text('p.hint'),
      'An estimate, not a quote: one typical tool step with 30k input tokens (20k from cache) and 3k output tokens. Real cost varies with the task.',
    );
    const widths = await page.eval(() => [...document.querySelectorAll('.company')].map((b) => Math.round(b.getBoundingClientRect().width)));
    assert.ok(widths[4] > widths[0] * 1.9, `last of an odd number spans both columns: ${widths}`);
    await page.page.setViewportSize({ width: 290, height: 760 });
    const xs = await page.eval(() => [...document.querySelectorAll('.company')].map((b) => Math.round(b.getBoundingClientRect().x)));
    assert.equal(new Set(xs).size, 1, 'one column below 300 px');
    await page.close();
  });

  test('an even number of companies fills both columns', async () => {
    const page = await modelsView({ list: { ok: modelList(CHOICES.filter((c) => c.provider !== 'acme')) } });
    const widths = await page.eval(() => [...document.querySelectorAll('.company')].map((b) => Math.round(b.getBoundingClientRect().width)));
    assert.equal(widths.length, 4);
    assert.equal(new Set(widths).size, 1);
    await page.close();
  });

  test('model cards of an open company', async () => {
    const page = await modelsView();
    await page.click('[data-act="pick-company"][data-id="anthropic"]');
    assert.match(await page.text('.intro .sub'), /^Cheapest first/);
    assert.equal(await page.text('.company-head'), 'Anthropic3 models');
    const rows = await page.eval(() =>
      [...document.querySelectorAll('[data-act="pick-model"]')].map((b) => [
        b.dataset.slug,
        b.getAttribute('aria-pressed'),
        b.querySelector('.choice-title').textContent,
        b.querySelector('.model-top > :last-child').textContent,
        b.querySelector('.model-meta').textContent,
        b.querySelector('.model-task').textContent,
      ]),
    );
    assert.deepEqual(rows, [
      ['claude-haiku-4-5', 'true', 'Claude Haiku 4.5Cheapest', '$0.054', 'claude-haiku-4-5 · Input $1 / Output $5 per million tokens', 'About $0.054 per typical task · about 18,518 such tasks per $1'],
      ['claude-sonnet-4-5', 'false', 'Claude Sonnet 4.5', '$0.162', 'claude-sonnet-4-5 · Input $3 / Output $15 per million tokens', 'About $0.162 per typical task · about 6,172 such tasks per $1'],
      ['claude-opus-4-1', 'false', 'Claude Opus 4.1', '$0.81', 'claude-opus-4-1 · Input $15 / Output $75 per million tokens', 'About $0.81 per typical task · about 1,234 such tasks per $1'],
    ]);
    assert.equal(await page.text('[data-act="connect"]'), 'Connect Claude Code');
    assert.equal(await page.page.isDisabled('[data-act="connect"]'), false);
    assert.equal(await page.count('[data-act="back-companies"]'), 1);
    await page.click('[data-act="back-companies"]');
    await page.click('[data-act="pick-company"][data-id="deepseek"]');
    const free = await page.eval(() => {
      const b = document.querySelector('[data-slug="deepseek-chat"]');
      return [b.querySelector('.model-top > :last-child').textContent, b.querySelector('.model-task').textContent, b.querySelector('.badge')?.textContent];
    });
    assert.deepEqual(free, ['Free', 'Free for now; it does not use your credit', 'Cheapest']);
    await page.close();
  });

  test('Persian: prices, counts and figures in Persian digits, slugs in ASCII', async () => {
    const page = await modelsView({ lang: 'fa', list: { ok: modelList([choice('big-1', 'Big 1', 'openai', 1500, 666666, [1250000, 10000000])]) } });
    assert.equal(await page.text('.company .count'), '۱ مدل');
    assert.equal(await page.text('.company .from'), 'از $۰٫۰۰۱۵ برای هر کار');
    await page.click('[data-act="pick-company"]');
    const row = await page.eval(() => {
      const b = document.querySelector('[data-act="pick-model"]');
      return [b.querySelector('.slug').textContent, b.querySelector('.model-meta').textContent, b.querySelector('.model-task').textContent];
    });
    assert.deepEqual(row, ['big-1', 'big-1 · ورودی $۱٫۲۵ / خروجی $۱۰ برای هر یک میلیون توکن', 'حدود $۰٫۰۰۱۵ برای هر کار معمول · حدود ۶۶۶٬۶۶۶ کار با ۱ دلار']);
    assert.match(await page.text('p.hint'), /با ۳۰ هزار توکن ورودی \(۲۰ هزار از حافظهٔ نهان\) و ۳ هزار توکن خروجی/);
    await page.close();
  });

  const bodies = [
    { name: 'loading', list: { hold: true }, expect: { spinner: 1, hint: 0, notes: [] } },
    { name: 'failed', list: { err: 'network error: timed out' }, expect: { spinner: 0, hint: 0, notes: ['note danger: Could not load the model list. Check your internet connection.'], retry: 1 } },
    { name: 'empty', list: { ok: modelList([]) }, expect: { spinner: 0, hint: 1, notes: ['note: No suitable model was found for this tool.'] } },
  ];
  for (const c of bodies) {
    test(`model list ${c.name}`, async () => {
      const page = await modelsView({ list: c.list });
      assert.equal(await page.count('.waiting .spinner'), c.expect.spinner);
      assert.equal(await page.count('p.hint'), c.expect.hint);
      assert.deepEqual(await page.eval(() => [...document.querySelectorAll('.note')].map((n) => `${n.className}: ${n.textContent}`)), c.expect.notes);
      assert.equal(await page.count('[data-act="to-models"]'), c.expect.retry ?? 0);
      assert.equal(await page.count('.company'), 0);
      assert.equal(await page.count('.error-line'), 0);
      if (c.name === 'empty') assert.equal(await page.eval(() => chosen), null);
      await page.close();
    });
  }

  test('balance card on the models view', async () => {
    const page = await modelsView({ health: { state: 'low_balance', balance_micro: 250000 } });
    assert.equal(await page.text('.balance-row > span'), 'Balance: $0.25');
    await page.close();
  });
});

suite('connected view', () => {
  const pills = [
    { health: null, failures: 0, pill: ['pill', 'Checking…'] },
    { health: { state: 'connected', balance_micro: 5000000, unlimited: false }, failures: 0, pill: ['pill ok', 'Connected'] },
    { health: { state: 'low_balance', balance_micro: 999999 }, failures: 0, pill: ['pill warn', 'Low balance'] },
    { health: { state: 'unlinked' }, failures: 0, pill: ['pill bad', 'Key revoked'], unlinked: true },
    { health: { state: 'offline', error: 'gateway status 502' }, failures: 1, pill: ['pill warn', 'Reconnecting…'] },
    { health: { state: 'offline', error: 'gateway status 502' }, failures: 2, pill: ['pill warn', 'Reconnecting…'] },
    { health: { state: 'offline', error: 'gateway status 502' }, failures: 3, pill: ['pill bad', 'Can\'t reach Velmora'], offline: true },
    { health: { state: 'offline', error: 'gateway status 502' }, failures: 9, pill: ['pill bad', 'Can\'t reach Velmora'], offline: true },
  ];
  for (const c of pills) {
    test(`pill for ${c.health?.state ?? 'no health'} after ${c.failures} failures`, async () => {
      const page = await h.open({ snapshot: connected({ lang: 'en', health: c.health, failures: c.failures }) });
      assert.deepEqual(await page.eval(() => [document.querySelector('.pill').className, document.querySelector('.pill').textContent]), c.pill);
      const notes = await page.eval(() => [...document.querySelectorAll('.note')].map((n) => `${n.className}: ${n.textContent}`));
      assert.equal(notes.some((n) => n === 'note warn: The app keeps retrying automatically. Check your internet connection.'), Boolean(c.offline));
      assert.equal(notes.some((n) => n.startsWith('note danger: The connection key was revoked')), Boolean(c.unlinked));
      assert.equal(await page.count('[data-act="relink"]'), c.unlinked ? 1 : 0);
      assert.equal(await page.count('.balance'), ['connected', 'low_balance'].includes(c.health?.state) ? 1 : 0);
      await page.close();
    });
  }

  test('the connection itself: title, command, notes, details, buttons', async () => {
    const page = await h.open({ snapshot: connected({ lang: 'en' }) });
    assert.equal(await page.text('h1'), 'Claude Code is connected');
    assert.equal(await page.text('p.sub'), 'Claude Code uses claude-sonnet-4-5 through Velmora.');
    assert.equal(await page.page.getAttribute('[data-act="copy-cmd"]', 'data-cmd'), 'claude');
    assert.equal(await page.text('.term-line'), '$ claude');
    assert.equal(await page.text('.term-copy'), 'Copy');
    const details = await page.eval(() => [...document.querySelectorAll('.drow')].map((r) => r.textContent));
    assert.deepEqual(details, ['ToolClaude Code', 'Modelclaude-sonnet-4-5', 'Local relay127.0.0.1:47821']);
    const buttons = await page.eval(() => [...document.querySelectorAll('.buttons .btn')].map((b) => [b.dataset.act, b.textContent, b.className]));
    assert.deepEqual(buttons, [
      ['change-model', 'Change model', 'btn ghost block'],
      ['hide', 'Hide to tray', 'btn ghost block'],
      ['disconnect', 'Disconnect Claude Code from Velmora', 'btn danger block'],
    ]);
    assert.equal(await page.count('.note[role="alert"]'), 0);
    const terminalNote = await page.text('.note.info');
    assert.equal(terminalNote, 'Applies to new terminals onlyTerminals that are already open don\'t change and keep their previous settings.');
    await page.close();
  });

  test('conflicts, own home folder and Persian figures', async () => {
    const conn = { ...CONNECTION, own_home: true, conflicts: ['ANTHROPIC_BASE_URL', 'ANTHROPIC_MODEL'] };
    const page = await h.open({ snapshot: connected({ lang: 'en', connection: conn }) });
    const alert = await page.eval(() => {
      const n = document.querySelector('.note[role="alert"]');
      return [n.className, n.querySelector('.note-title').textContent, n.querySelector('p code').textContent, [...n.querySelectorAll('.chip')].map((c) => c.textContent)];
    });
    assert.deepEqual(alert, ['note danger', 'Claude Code still uses your own settings', '~/.claude/settings.json', ['ANTHROPIC_BASE_URL', 'ANTHROPIC_MODEL']]);
    assert.match(await page.text('.note.info'), /separate Claude Code folder/);
    await page.click('#langBtn');
    assert.equal(await page.text('.drow:last-child code'), '127.0.0.1:47821');
    assert.equal(await page.text('.drow:nth-child(3) code'), 'claude-sonnet-4-5');
    assert.equal(await page.text('.balance-row b'), '$۱۲٫۵');
    await page.close();
  });

  const balances = [
    { health: { state: 'connected', balance_micro: 12500000, unlimited: false }, amount: '$12.5', low: false },
    { health: { state: 'connected', balance_micro: 0, unlimited: true }, amount: 'Unlimited', low: false },
    { health: { state: 'low_balance', balance_micro: 999999 }, amount: '$1', low: true },
    { health: { state: 'low_balance', balance_micro: -2500000 }, amount: '$-2.5', low: true },
  ];
  for (const c of balances) {
    test(`balance card ${c.amount}`, async () => {
      const page = await h.open({ snapshot: connected({ lang: 'en', health: c.health }) });
      const card = await page.eval(() => {
        const b = document.querySelector('.balance');
        const top = b.querySelector('[data-act="open"]');
        return [b.className, b.querySelector('b').textContent, top.dataset.path, top.textContent, top.className, b.querySelector('.low-line')?.textContent ?? null];
      });
      assert.deepEqual(card, [
        c.low ? 'balance low' : 'balance',
        c.amount,
        '/dashboard#billing',
        'Add credit',
        c.low ? 'btn primary sm' : 'btn ghost sm',
        c.low ? 'Your balance is low. Add credit so your work doesn\'t stop.' : null,
      ]);
      await page.close();
    });
  }
});

// The skeleton under its content security policy, the theme, the style tokens, fonts and marks.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { UI_DIR, fixedPolicy, harness } from './support.mjs';
import { STARTED, connected, modelList, snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

suite('skeleton and policy', () => {
  test('the skeleton: language, direction, header, live region, hidden dialog, scripts in order', async () => {
    const page = await h.open({ replies: { get_snapshot: { hold: true } }, wait: false });
    await page.page.waitForFunction(() => window.__stub.held.length === 1);
    const s = await page.eval(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      head: [...document.head.querySelectorAll('link[rel="stylesheet"], script')].map((e) => e.getAttribute('href') ?? e.getAttribute('src')),
      body: [...document.body.querySelectorAll(':scope > script')].map((e) => e.getAttribute('src')),
      inline: [...document.scripts].filter((e) => !e.src).length,
      handlers: [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
      header: [document.querySelector('header.top .brand-name').textContent, document.querySelector('header.top .brand-name').dir, !!document.getElementById('langBtn'), !!document.getElementById('themeBtn')],
      app: [document.querySelector('main').id, document.getElementById('app').getAttribute('aria-live')],
      modal: [document.getElementById('modal').className, document.getElementById('modal').hidden, document.querySelector('#modal [role="dialog"]').getAttribute('aria-modal'), document.querySelector('#modal [role="dialog"]').getAttribute('aria-labelledby')],
      brand: [...document.querySelectorAll('.brand svg path')].map((p) => [p.getAttribute('d'), p.getAttribute('stroke')]),
    }));
    assert.deepEqual(s, {
      lang: 'fa',
      dir: 'rtl',
      title: 'Velmora Connect',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      head: ['app.css', 'theme.js'],
      body: ['i18n.js', 'logos.js', 'app.js'],
      inline: 0,
      handlers: [],
      header: ['Velmora Connect', 'ltr', true, true],
      app: ['app', 'polite'],
      modal: ['modal-back', true, 'true', 'modalTitle'],
      brand: [['M7 8.5 11.5 12 7 15.5', '#FFFFFF'], ['M13 16h4.5', '#DDD0FE']],
    });
    await page.release('get_snapshot', { ok: snapshot() });
    await page.close();
  });

  test('the policy is in force: an inline script and a connection are refused', async () => {
    const header = (await fetch(`${h.server.url}/index.html`)).headers.get('content-security-policy');
    assert.match(header, /^default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}='){4}$/);
    assert.ok(header.startsWith(`${await fixedPolicy()} 'sha256-`));
    const page = await h.open({ snapshot: snapshot() });
    const fetched = await page.eval(() => fetch('index.html').then(() => 'fetched', () => 'refused'));
    assert.equal(fetched, 'refused');
    const ran = await page.eval(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.append(s);
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    const violations = await page.eval(() => window.__stub.violations.splice(0));
    assert.deepEqual(violations.map((v) => v.replace(/ http:\/\/127\.0\.0\.1:\d+\//, ' /')), ['connect-src /index.html', 'script-src-elem inline']);
    // The browser reports each refusal on the console too; those are expected here.
    assert.equal(page.errors.length, 3);
    assert.ok(page.errors.every((e) => /Content Security Policy/.test(e)));
    page.errors.length = 0;
    await page.close();
  });

  test('every asset the page asks for is one of its files', async () => {
    const page = await h.open({ snapshot: snapshot(), replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    await page.eval(() => document.fonts.ready);
    await page.close();
    const asked = new Set(h.server.requests.filter((r) => r !== '/favicon.ico'));
    for (const path of asked) await readFile(join(UI_DIR, path));
    for (const file of ['/index.html', '/app.css', '/theme.js', '/i18n.js', '/logos.js', '/app.js', '/fonts/Vazirmatn-arabic.woff2', '/fonts/JetBrainsMono-latin.woff2']) {
      assert.ok(asked.has(file), `${file} was loaded`);
    }
  });
});

suite('theme', () => {
  const cases = [
    { stored: null, system: 'light', dark: false },
    { stored: null, system: 'dark', dark: true },
    { stored: 'light', system: 'dark', dark: false },
    { stored: 'dark', system: 'light', dark: true },
    { stored: 'sepia', system: 'dark', dark: false },
  ];
  for (const c of cases) {
    test(`stored ${c.stored}, system ${c.system}: ${c.dark ? 'dark' : 'light'} from the first paint`, async () => {
      const page = await h.open({ snapshot: snapshot(), colorScheme: c.system, storage: c.stored === null ? null : { 'velm-theme': c.stored } });
      const seen = await page.eval(() => [window.__stub.themeAtBody, document.documentElement.getAttribute('data-theme')]);
      const expected = c.dark ? 'dark' : null;
      assert.deepEqual(seen, [expected, expected]);
      const look = await page.eval(() => {
        const root = getComputedStyle(document.documentElement);
        const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
        return [root.getPropertyValue('--bg').trim(), root.getPropertyValue('--signal').trim(), root.colorScheme, shown('#themeBtn .moon'), shown('#themeBtn .sun'), getComputedStyle(document.body).backgroundColor];
      });
      assert.deepEqual(look, c.dark ? ['#14101F', '#A78BFA', 'dark', false, true, 'rgb(20, 16, 31)'] : ['#F6F2FE', '#7C3AED', 'light', true, false, 'rgb(246, 242, 254)']);
      await page.close();
    });
  }

  test('the theme button toggles and stores the choice without redrawing', async () => {
    const page = await h.open({ snapshot: snapshot() });
    await page.eval(() => document.querySelector('#app section').setAttribute('data-probe', '1'));
    await page.click('#themeBtn');
    assert.deepEqual(await page.eval(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('velm-theme')]), ['dark', 'dark']);
    await page.click('#themeBtn');
    assert.deepEqual(await page.eval(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('velm-theme')]), [null, 'light']);
    assert.equal(await page.count('section[data-probe]'), 1);
    await page.page.reload();
    await page.page.waitForSelector('#app > section');
    assert.equal(await page.eval(() => document.documentElement.getAttribute('data-theme')), null, 'stored light wins after reload');
    await page.close();
  });

  test('without local storage: light at start, and the button still switches', async () => {
    const page = await h.open({ snapshot: snapshot(), colorScheme: 'dark', noStorage: true });
    assert.equal(await page.eval(() => document.documentElement.getAttribute('data-theme')), null);
    await page.click('#themeBtn');
    assert.equal(await page.eval(() => document.documentElement.getAttribute('data-theme')), 'dark');
    await page.click('#themeBtn');
    assert.equal(await page.eval(() => document.documentElement.getAttribute('data-theme')), null);
    await page.close();
  });
});

suite('style', () => {
  test('every design token of both themes', async () => {
    const css = await readFile(join(UI_DIR, 'app.css'), 'utf8');
    const page = await h.open({ snapshot: snapshot() });
    const names = [...new Set([...css.matchAll(/(--[a-z0-9-]+):/g)].map((m) => m[1]))];
    const read = () => page.eval((list) => Object.fromEntries(list.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])), names);
    const light = await read();
    await page.click('#themeBtn');
    const dark = await read();
    await page.close();
    const expected = {
      '--bg': ['#F6F2FE', '#14101F'],
      '--bg-2': ['#EEE7FC', '#1A1430'],
      '--panel': ['#FFFFFF', '#1E1834'],
      '--panel-2': ['#F4EEFE', '#272040'],
      '--line': ['#E7DDFB', '#2E2749'],
      '--line-2': ['#D5C6F4', '#3E3463'],
      '--ink': ['#2A2340', '#EDE9F8'],
      '--ink-2': ['#5B5175', '#B6AECE'],
      '--ink-3': ['#655986', '#9188B0'],
      '--signal': ['#7C3AED', '#A78BFA'],
      '--signal-2': ['#6D28D9', '#C4B5FD'],
      '--signal-ink': ['#FFFFFF', '#FFFFFF'],
      '--signal-dim': ['rgba(124, 58, 237, 0.10)', 'rgba(167, 139, 250, 0.13)'],
      '--signal-line': ['rgba(124, 58, 237, 0.26)', 'rgba(167, 139, 250, 0.34)'],
      '--ok': ['#0F7B4F', '#4ADE9B'],
      '--ok-dim': ['rgba(15, 123, 79, 0.10)', 'rgba(74, 222, 155, 0.10)'],
      '--ok-line': ['rgba(15, 123, 79, 0.28)', 'rgba(74, 222, 155, 0.28)'],
      '--danger': ['#C81E3A', '#F1707F'],
      '--danger-dim': ['rgba(200, 30, 58, 0.09)', 'rgba(241, 112, 127, 0.12)'],
      '--danger-line': ['rgba(200, 30, 58, 0.28)', 'rgba(241, 112, 127, 0.30)'],
      '--warn': ['#A35A00', '#E3B25F'],
      '--warn-dim': ['rgba(163, 90, 0, 0.10)', 'rgba(227, 178, 95, 0.10)'],
      '--warn-line': ['rgba(163, 90, 0, 0.26)', 'rgba(227, 178, 95, 0.28)'],
      '--code-bg': ['#221A38', '#150F27'],
      '--code-ink': ['#EDE7FB', '#EDE7FB'],
      '--code-dim': ['#A99BD0', '#A99BD0'],
      '--shadow-sm': ['0 2px 8px rgba(84, 44, 160, 0.06), 0 1px 2px rgba(84, 44, 160, 0.04)', '0 2px 8px rgba(0, 0, 0, 0.35), 0 1px 2px rgba(0, 0, 0, 0.3)'],
      '--shadow': ['0 10px 28px -10px rgba(84, 44, 160, 0.20), 0 4px 10px -4px rgba(84, 44, 160, 0.10)', '0 10px 28px -10px rgba(0, 0, 0, 0.55), 0 4px 10px -4px rgba(0, 0, 0, 0.4)'],
      '--clay-in': ['inset 0 2px 0 rgba(255, 255, 255, 0.92), inset 0 -3px 0 rgba(124, 58, 237, 0.06)', 'inset 0 1px 0 rgba(255, 255, 255, 0.05), inset 0 -3px 0 rgba(0, 0, 0, 0.2)'],
      '--radius': ['18px', '18px'],
      '--radius-sm': ['12px', '12px'],
      '--radius-lg': ['24px', '24px'],
      '--radius-pill': ['999px', '999px'],
      '--spring': ['cubic-bezier(0.34, 1.56, 0.64, 1)', 'cubic-bezier(0.34, 1.56, 0.64, 1)'],
      '--t-fast': ['160ms', '160ms'],
      '--t': ['240ms', '240ms'],
      '--font': ['"Vazirmatn", "Segoe UI", Tahoma, sans-serif', '"Vazirmatn", "Segoe UI", Tahoma, sans-serif'],
      '--mono': ['"JetBrains Mono", ui-monospace, Consolas, Menlo, monospace', '"JetBrains Mono", ui-monospace, Consolas, Menlo, monospace'],
    };
    assert.deepEqual(names.sort(), Object.keys(expected).sort());
    for (const [name, [l, d]] of Object.entries(expected)) {
      assert.equal(light[name], l, `light ${name}`);
      assert.equal(dark[name], d, `dark ${name}`);
    }
  });

  test('fonts: the Persian face while Persian, the system face in English, code in JetBrains Mono', async () => {
    const page = await h.open({ snapshot: connected() });
    await page.eval(() => document.fonts.ready);
    const fa = await page.eval(() => [getComputedStyle(document.body).fontFamily, document.fonts.check('15px Vazirmatn', 'سلام'), document.fonts.check('15px "JetBrains Mono"', 'claude')]);
    assert.deepEqual(fa, ['Vazirmatn, "Segoe UI", Tahoma, sans-serif', true, true]);
    const loaded = await page.eval(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')).sort());
    assert.ok(loaded.includes('Vazirmatn') && loaded.includes('JetBrains Mono'), String(loaded));
    await page.click('#langBtn');
    assert.equal(await page.eval(() => getComputedStyle(document.body).fontFamily), '"Segoe UI", Arial, sans-serif');
    assert.match(await page.eval(() => getComputedStyle(document.querySelector('.term-line')).fontFamily), /^"JetBrains Mono"/);
    await page.close();
  });

  test('reduced motion turns off the screen animation, transitions and the cursor blink', async () => {
    for (const [motion, off] of [['no-preference', false], ['reduce', true]]) {
      const page = await h.open({ snapshot: connected(), reducedMotion: motion });
      const r = await page.eval(() => [
        getComputedStyle(document.querySelector('.screen')).animationName,
        getComputedStyle(document.querySelector('.cursor')).animationName,
        getComputedStyle(document.querySelector('.btn')).transitionDuration,
      ]);
      assert.deepEqual(r, off ? ['none', 'none', '0s'] : ['enter', 'blink', '0.16s, 0.16s, 0.16s']);
      await page.close();
    }
  });

  test('marks: eleven, each drawn white in its tile; others get their first letter', async () => {
    const page = await h.open({ snapshot: snapshot() });
    const marks = await page.eval(() => {
      const ids = Object.keys(LOGOS);
      const tiles = ids.concat(['moonshot', '']).map((id) => {
        const box = document.createElement('div');
        box.innerHTML = logo(id);
        document.body.append(box);
        const tile = box.firstElementChild;
        const svg = tile.querySelector('svg');
        const out = [id, svg ? svg.querySelectorAll('path').length > 0 : tile.textContent, getComputedStyle(tile).color, svg?.getAttribute('fill-rule') ?? null];
        box.remove();
        return out;
      });
      return { ids, tiles, icons: Object.keys(ICONS) };
    });
    await page.close();
    assert.deepEqual(marks.ids, ['claude-code', 'codex', 'hermes', 'anthropic', 'openai', 'google', 'xai', 'deepseek', 'mistral', 'meta', 'qwen']);
    for (const [id, drawn, colour, rule] of marks.tiles) {
      if (id === 'moonshot') assert.deepEqual([drawn, rule], ['M', null]);
      else if (id === '') assert.deepEqual([drawn, rule], ['?', null]);
      else assert.deepEqual([drawn, rule], [true, 'evenodd'], id);
      assert.equal(colour, 'rgb(255, 255, 255)');
    }
    assert.deepEqual(marks.icons, ['info', 'alert', 'terminal', 'key', 'wifi', 'copy', 'check']);
    const head = (await readFile(join(UI_DIR, 'logos.js'), 'utf8')).slice(0, 1200);
    assert.match(head, /^\/\*\nMarks of tools and companies/);
    assert.match(head, /MIT License\n\nCopyright \(c\) 2023 LobeHub\n\nPermission is hereby granted/);
  });

  // Measured at the window's width: what the rules above build, as laid out.
  const box = (page, selector) => page.eval((sel) => [...document.querySelectorAll(sel)].map((el) => el.getBoundingClientRect().toJSON()), selector);

  test('buttons are at least 46 px high; only the outline-danger one is smaller, at 34 px', async () => {
    // Each: a page and the clicks that show its buttons; together they show every kind.
    const pages = [
      { snap: snapshot({ linked: false, email: null }) },
      { snap: snapshot({ linked: false, email: null }), replies: { link_start: { ok: STARTED } }, steps: ['[data-act="link"]', { emit: 'key_limit' }] },
      { snap: snapshot({ installed: true }), steps: ['[data-act="remove-all"]'] },
      { snap: snapshot({ health: { state: 'low_balance', balance_micro: 420000 } }), steps: ['[data-act="pick-tool"][data-id="claude-code"]', '[data-act="to-models"]', '[data-act="pick-company"][data-id="anthropic"]'] },
      { snap: connected({ health: { state: 'unlinked' } }) },
      { snap: connected(), steps: [{ emit: 'close-requested' }] },
    ];
    const heights = {};
    for (const c of pages) {
      for (const lang of ['fa', 'en']) {
        const page = await h.open({ snapshot: { ...c.snap, lang }, replies: { list_models: { ok: modelList() }, ...(c.replies ?? {}) } });
        for (const step of c.steps ?? []) {
          if (typeof step === 'string') await page.click(step);
          else if (step.emit === 'key_limit') await page.emit('link', { status: 'key_limit', detail: null });
          else await page.emit(step.emit);
        }
        await page.eval(() => document.fonts.ready);
        const found = await page.eval(() =>
          [...document.querySelectorAll('.btn:not(.link-btn)')]
            .filter((b) => b.offsetParent !== null)
            .map((b) => [b.className.replace(/ block/, ''), b.dataset.act, b.getBoundingClientRect().height]),
        );
        for (const [kind, act, height] of found) (heights[kind] ??= []).push([act, Math.round(height * 10) / 10]);
        await page.close();
      }
    }
    for (const kind of ['btn primary', 'btn ghost', 'btn danger', 'btn ghost sm', 'btn primary sm', 'btn outline-danger']) assert.ok(heights[kind], `${kind} was measured`);
    for (const [kind, list] of Object.entries(heights)) {
      for (const [act, height] of list) {
        if (kind === 'btn outline-danger') assert.equal(height, 34, act);
        else assert.ok(height >= 46, `${kind} ${act}: ${height} px`);
      }
    }
  });

  test('the failed link start: its note, then 12 px, the button, 12 px, the hint', async () => {
    for (const lang of ['fa', 'en']) {
      const page = await h.open({ snapshot: snapshot({ lang, linked: false, email: null }), replies: { link_start: { err: 'network error' } } });
      await page.click('[data-act="link"]');
      const [note] = await box(page, '.note.danger');
      const [btn] = await box(page, '[data-act="link"]');
      const [hint] = await box(page, '.note.info');
      assert.deepEqual([btn.top - note.bottom, hint.top - btn.bottom].map(Math.round), [12, 12], lang);
      await page.close();
    }
  });

  test('prices are in the code font at weight 800 wherever they stand', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en', health: { state: 'connected', balance_micro: 12500000, unlimited: false } }), replies: { list_models: { ok: modelList() } } });
    await page.click('[data-act="pick-tool"][data-id="claude-code"]');
    await page.click('[data-act="to-models"]');
    const weights = () => page.eval(() => [...document.querySelectorAll('.price')].map((el) => [el.parentElement.className, getComputedStyle(el).fontWeight, getComputedStyle(el).fontFamily.split(',')[0]]));
    const companies = await weights();
    await page.click('[data-act="pick-company"][data-id="anthropic"]');
    const cards = await weights();
    await page.close();
    const places = new Set([...companies, ...cards].map(([where]) => where));
    for (const where of ['from', 'model-top', 'model-meta', 'model-task']) assert.ok(places.has(where), where);
    for (const [where, weight, family] of [...companies, ...cards]) assert.deepEqual([weight, family], ['800', '"JetBrains Mono"'], where);
  });

  test('the offline notice after unlinking keeps the spacing of the screen', async () => {
    // Without the entering screen's movement, which would shift it for a moment.
    const page = await h.open({ snapshot: connected({ lang: 'en' }), replies: { unlink: { err: 'offline_unlink' } }, reducedMotion: 'reduce' });
    await page.reply('get_snapshot', { ok: snapshot({ lang: 'en', linked: false, email: null }) });
    await page.click('[data-act="unlink"]');
    await page.click('#modal [data-act="unlink-yes"]');
    const gaps = await page.eval(() => {
      const notice = document.querySelector('#app').lastElementChild.getBoundingClientRect();
      const screen = document.querySelector('#app > .screen');
      const above = screen.lastElementChild.getBoundingClientRect();
      return [Math.round(notice.top - above.bottom), getComputedStyle(screen.nextElementSibling).marginTop];
    });
    assert.deepEqual(gaps, [14, '14px']);
    await page.close();
  });
});

// The string table, the text lookups, digits, escaping and the money and count helpers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { harness } from './support.mjs';
import { snapshot } from './fixtures.mjs';

const h = harness(before, after);
const suite = (name, fn) => describe(name, { concurrency: 4 }, fn);

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

suite('string table', () => {
  test('both languages hold the same 109 keys in the same order, none empty, same placeholders', async () => {
    const page = await h.open({ snapshot: snapshot() });
    const strings = await page.eval(() => STRINGS);
    await page.close();
    assert.deepEqual(Object.keys(strings).sort(), ['en', 'fa']);
    const keys = Object.keys(strings.en);
    assert.equal(keys.length, 109);
    assert.deepEqual(Object.keys(strings.fa), keys);
    for (const key of keys) {
      for (const lang of ['fa', 'en']) {
        assert.equal(typeof strings[lang][key], 'string', `${lang}.${key}`);
        assert.notEqual(strings[lang][key].trim(), '', `${lang}.${key} is empty`);
      }
      assert.deepEqual(placeholders(strings.fa[key]), placeholders(strings.en[key]), `placeholders of ${key}`);
    }
  });

  test('texts follow the writing rules of each language', async () => {
    const page = await h.open({ snapshot: snapshot() });
    const { fa, en } = await page.eval(() => STRINGS);
    await page.close();
    const ZWNJ = '\u200c';
    const LRM = '\u200e';
    for (const [key, text] of Object.entries(fa)) {
      if (key === 'switchLang' || key === 'switchLangLabel') continue;
      assert.doesNotMatch(text, /[0-9]/, `fa.${key}: Persian digits only`);
      assert.doesNotMatch(text, /"/, `fa.${key}: « » quotes`);
      // A verb prefix or plural suffix standing apart is a missing non-joiner.
      assert.doesNotMatch(text, /(^|\s)(ن?می)\s/, `fa.${key}: detached می`);
      assert.doesNotMatch(text, /\s(ها|های|ترین)(\s|$|[.،؛:؟])/, `fa.${key}: detached suffix`);
    }
    assert.match(fa.keyLimit, /۱۰/);
    assert.match(fa.quitWarnBody, /۳۰/);
    assert.match(fa.perDollar, /۱ دلار/);
    assert.ok(fa.removeBody.includes(`${LRM}.bashrc${LRM}`));
    assert.ok(fa.starting.includes(`آماده${ZWNJ}سازی`));
    assert.equal(fa.connectedSub, `{tool} با مدل {model} از طریق Velmora کار می${ZWNJ}کند.`);
    assert.equal(fa.quitWarnTitle, `از برنامه خارج می${ZWNJ}شوید؟`);
    assert.match(fa.confirmSub, /«.+»/);
    assert.equal(fa.modelCount, fa.modelCountOne);
    assert.deepEqual([fa.switchLang, fa.switchLangLabel, en.switchLang, en.switchLangLabel], ['EN', 'Switch to English', 'FA', 'تغییر به فارسی']);
    for (const lang of [fa, en]) {
      assert.match(lang.linkHint, /velmora\.net/);
      assert.match(lang.linkFailed, /velmora\.net/);
    }
    for (const [key, text] of Object.entries(en)) {
      if (key === 'switchLangLabel') continue;
      assert.doesNotMatch(text, /iran|toman|rial/i, `en.${key}`);
      assert.doesNotMatch(text, /\.\.\.|"/, `en.${key}: … and curly quotes`);
    }
    assert.equal(en.confirmSub, 'Log in on the page that opened and press “Approve and link”. The code on that page must be exactly:');
    assert.equal(en.linkHint, 'velmora.net opens in your browser. Log in or create an account, then approve the link.');
    assert.equal(en.linkFailed, 'Could not reach velmora.net. Check your internet connection and try again.');
  });
});

suite('lookups', () => {
  test('t and th: fallbacks, placeholders and escaping', async () => {
    const page = await h.open({ snapshot: snapshot({ lang: 'en' }) });
    const results = await page.eval(() => {
      const saved = STRINGS.fa.cancel;
      const out = {};
      lang = 'fa';
      out.fa = t('cancel');
      delete STRINGS.fa.cancel;
      out.faMissing = t('cancel');
      STRINGS.fa.cancel = saved;
      lang = 'de';
      out.otherLang = t('cancel');
      lang = 'en';
      out.missing = t('no-such-key');
      out.noDescription = t('desc-aider');
      out.inherited = t('constructor');
      STRINGS.en.__probe = '{a} and {a}, not {b} <{c}>';
      out.every = t('__probe', { a: 'x', c: '<i>' });
      out.th = th('__probe', { a: '<b>1</b>' });
      out.noVars = t('__probe');
      delete STRINGS.en.__probe;
      return out;
    });
    await page.close();
    assert.deepEqual(results, {
      fa: 'انصراف',
      faMissing: 'Cancel',
      otherLang: 'Cancel',
      missing: 'no-such-key',
      noDescription: 'desc-aider',
      inherited: 'constructor',
      every: 'x and x, not {b} <<i>>',
      th: '<b>1</b> and <b>1</b>, not {b} &lt;{c}&gt;',
      noVars: '{a} and {a}, not {b} <{c}>',
    });
  });

  test('esc, digits, usd, money, countText, providerName', async () => {
    const page = await h.open({ snapshot: snapshot() });
    const r = await page.eval(() => {
      lang = 'fa';
      const fa = {
        digits: digits('1,234.5'),
        number: digits(47821),
        money: money(1234567),
        countOne: countText(1),
        countMany: countText(12),
      };
      lang = 'en';
      const en = {
        digits: digits('1,234.5'),
        countOne: countText(1),
        countNone: countText(0),
        countMany: countText(2),
      };
      return {
        fa,
        en,
        esc: [esc(`a&b<c>"d"'e'`), esc(null), esc(undefined), esc(0)],
        usd: [usd(1234567), usd(15000), usd(1230), usd(0), usd(12500000, 2), usd(999999, 2), usd(1000000), usd(100)],
        names: ['openai', 'anthropic', 'google', 'xai', 'deepseek', 'mistral', 'meta', 'qwen', 'moonshot', 'zhipu', '', 'constructor'].map(providerName),
      };
    });
    await page.close();
    assert.deepEqual(r.fa, {
      digits: '۱٬۲۳۴٫۵',
      number: '۴۷۸۲۱',
      money: '<span class="price">$۱٫۲۳</span>',
      countOne: '۱ مدل',
      countMany: '۱۲ مدل',
    });
    assert.deepEqual(r.en, { digits: '1,234.5', countOne: '1 model', countNone: '0 models', countMany: '2 models' });
    assert.deepEqual(r.esc, ['a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;', '', '', '0']);
    assert.deepEqual(r.usd, ['$1.23', '$0.015', '$0.0012', '$0', '$12.5', '$1', '$1', '$0.0001']);
    assert.deepEqual(r.names, ['OpenAI', 'Anthropic', 'Google', 'xAI', 'DeepSeek', 'Mistral', 'Meta', 'Qwen', 'Moonshot', 'Zhipu', '?', 'Constructor']);
  });

  test('companyGroups starts a group whenever the provider changes', async () => {
    const page = await h.open({ snapshot: snapshot() });
    const groups = await page.eval(() => {
      models = { choices: ['a1', 'a2', 'b1', 'c1', 'c2', 'c3'].map((slug) => ({ slug, provider: slug[0] })) };
      return companyGroups().map((g) => [g.provider, g.choices.map((c) => c.slug)]);
    });
    await page.close();
    assert.deepEqual(groups, [['a', ['a1', 'a2']], ['b', ['b1']], ['c', ['c1', 'c2', 'c3']]]);
  });
});

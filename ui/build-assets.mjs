// Generates the page's downloaded parts from the npm packages in node_modules: the font files (with
// their licences) in ui/fonts/ and the brand marks in ui/logos.js. Neither is kept in git.
// Run from anywhere: `node ui/build-assets.mjs`.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(ui, '..', 'package.json'));
const pkgDir = (name) => dirname(require.resolve(`${name}/package.json`));

// Vazirmatn stands in for the Persian face: its Arabic subset carries the Persian letters, digits
// and separators; its Latin subset the Latin words, « » and … inside Persian text.
const FONTS = [
  ['@fontsource-variable/vazirmatn', 'vazirmatn-arabic-wght-normal.woff2', 'Vazirmatn-arabic.woff2'],
  ['@fontsource-variable/vazirmatn', 'vazirmatn-latin-wght-normal.woff2', 'Vazirmatn-latin.woff2'],
  ['@fontsource-variable/jetbrains-mono', 'jetbrains-mono-latin-wght-normal.woff2', 'JetBrainsMono-latin.woff2'],
  ['@fontsource-variable/jetbrains-mono', 'jetbrains-mono-latin-ext-wght-normal.woff2', 'JetBrainsMono-latin-ext.woff2'],
];
const FONT_LICENCES = [
  ['@fontsource-variable/vazirmatn', 'LICENSE-Vazirmatn.txt'],
  ['@fontsource-variable/jetbrains-mono', 'LICENSE-JetBrainsMono.txt'],
];

// Page id → icon file of the set (monochrome variants).
const MARKS = [
  ['claude-code', 'claudecode'],
  ['codex', 'codex'],
  ['hermes', 'hermesagent'],
  ['anthropic', 'anthropic'],
  ['openai', 'openai'],
  ['google', 'google'],
  ['xai', 'xai'],
  ['deepseek', 'deepseek'],
  ['mistral', 'mistral'],
  ['meta', 'meta'],
  ['qwen', 'qwen'],
];
const ICON_SET = '@lobehub/icons-static-svg';

// The set's package names MIT and its README the copyright holder; the package carries no
// LICENSE file of its own, so the notice is written out here.
const MIT_NOTICE = `MIT License

Copyright (c) 2023 LobeHub

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.`;

function writeIfChanged(path, data) {
  let old = null;
  try {
    old = readFileSync(path);
  } catch {
    // missing: written below
  }
  const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  if (old && old.equals(bytes)) return;
  writeFileSync(path, bytes);
}

function fonts() {
  const out = join(ui, 'fonts');
  mkdirSync(out, { recursive: true });
  for (const [pkg, file, name] of FONTS) {
    writeIfChanged(join(out, name), readFileSync(join(pkgDir(pkg), 'files', file)));
  }
  for (const [pkg, name] of FONT_LICENCES) {
    writeIfChanged(join(out, name), readFileSync(join(pkgDir(pkg), 'LICENSE')));
  }
}

// Keeps only the geometry of each path; colour and fill rule come from the page's own <svg>.
function pathsOf(svg, file) {
  const paths = [...svg.matchAll(/<path\b([^>]*?)\/?>/g)].map(([, attrs]) => {
    const d = /\sd="([^"]+)"/.exec(attrs);
    if (!d) throw new Error(`${file}: a path without geometry`);
    if (!/^[0-9MmLlHhVvCcSsQqTtAaZz.,\s+-]+$/.test(d[1])) throw new Error(`${file}: unexpected path data`);
    const clip = /\sclip-rule="(evenodd|nonzero)"/.exec(attrs);
    return `<path${clip ? ` clip-rule="${clip[1]}"` : ''} d="${d[1]}"/>`;
  });
  if (paths.length === 0) throw new Error(`${file}: no path`);
  if (!/viewBox="0 0 24 24"/.test(svg)) throw new Error(`${file}: not a 24 × 24 view box`);
  return paths.join('');
}

function logos() {
  const dir = join(pkgDir(ICON_SET), 'icons');
  const version = JSON.parse(readFileSync(join(pkgDir(ICON_SET), 'package.json'), 'utf8')).version;
  const entries = MARKS.map(([id, file]) => {
    const svg = readFileSync(join(dir, `${file}.svg`), 'utf8');
    return `  ${JSON.stringify(id)}: ${JSON.stringify(pathsOf(svg, file))},`;
  });
  const text = `/*
Marks of tools and companies: path data from ${ICON_SET} ${version} (lobe-icons).
The marks belong to their owners and only identify the tool or company.

${MIT_NOTICE}
*/
// Generated by build-assets.mjs; id → inner markup of a 24 × 24 SVG.
const LOGOS = {
${entries.join('\n')}
};
`;
  writeIfChanged(join(ui, 'logos.js'), text);
}

fonts();
logos();

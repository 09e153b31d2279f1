// Loads a trace file into speedscope (the npm package's own web page) in
// Debian's chromium, driven by playwright-core, and prints as JSON what the
// page shows: the profile counter ([shown, of]), the profiles speedscope
// made of the file (one per lane: its name and total weight) and any error
// the page raised. Leaves a screenshot beside the file. Exits 1 when
// speedscope could not import the file.
//
//   node speedscope_loads.js TRACE
//
// The page and the file are served from a server of this script's own on
// 127.0.0.1, on a port the system picks.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const [tracePath] = process.argv.slice(2);
const release = path.join(path.dirname(require.resolve('speedscope/package.json')), 'dist', 'release');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
                '.wasm': 'application/wasm', '.png': 'image/png', '.woff2': 'font/woff2' };

function serve(request, response) {
  const url = decodeURIComponent(request.url.split('?')[0]);
  const file = url === '/trace.json' ? tracePath : path.join(release, path.normalize(url).replace(/^[/\\.]+/, ''));
  if (!file.startsWith(release) && file !== tracePath) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' }).end(data);
  });
}

async function main() {
  const server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(base + '/trace.json')}`);
    // Once imported, the toolbar names the profile shown and how many
    // there are ("plant (tid 44) 2/5" or the like).
    await page.waitForFunction(() => /\d+\s*\/\s*\d+/.test(document.body.innerText) ||
                                     /wrong|error/i.test(document.body.innerText), null, { timeout: 60000 });
    const shown = await page.evaluate(() => document.body.innerText);
    if (/something went wrong|error/i.test(shown)) throw new Error('speedscope could not import the trace: ' + shown);
    const counter = shown.match(/(\d+)\s*\/\s*(\d+)/);

    // The profile list, from the toolbar's selector: one row a profile,
    // "N<TAB>name<TAB>total weight".
    await page.getByText(counter[0], { exact: false }).first().click();
    await page.waitForFunction(() => /\t[^\t\n]*tid \d+[^\t\n]*\t/.test(document.body.innerText), null,
                               { timeout: 30000 });
    const listed = await page.evaluate(() => document.body.innerText);
    await page.screenshot({ path: tracePath + '.speedscope.png' });
    const profiles = listed.split('\n').map((line) => line.split('\t')).filter((cells) => cells.length === 3 &&
                                                                                     /tid \d+/.test(cells[1]))
      .map(([, name, weight]) => ({ name, weight }));
    process.stdout.write(JSON.stringify({ shown: [Number(counter[1]), Number(counter[2])], profiles, errors }) + '\n');
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});

// How long the replay takes with a large trace: a benchmark, run by hand.
// A trace of a real journey (trace_journey's file) is laid end to end with
// itself, each copy shifted by the length of the one before, until the file
// holds MEGABYTES; the replay server serves it, and Debian's chromium
// measures, in the page, the load (fetch, parse, index, first picture), a
// move of the slider to a moment and a step.
//
// Usage: NODE_PATH=.../node_modules node replay_large.js TRACE MEGABYTES [MORE_MEGABYTES...]
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const replayScript = path.resolve(__dirname, '..', 'scripts', 'replay.py');

// The journey's lines laid end to end until `bytes`; the array unclosed at
// the end, as a killed program leaves it.
function largeTrace(source, bytes, out) {
  const lines = fs.readFileSync(source, 'utf8').split('\n').filter((line) => line.startsWith('{'));
  const events = lines.map((line) => JSON.parse(line.replace(/,$/, '')));
  const head = events.filter((event) => event.ph === 'M');
  const body = events.filter((event) => event.ph !== 'M');
  const kernelEnd = Math.max(...body.map((e) => (e.args.start !== undefined ? e.args.start : e.ts / 1e6))) + 1;
  const wallEnd = Math.max(...body.map((e) => e.args.wall_us || 0)) + 1e6;
  const file = fs.openSync(out, 'w');
  let written = fs.writeSync(file, '[\n' + head.map((e) => JSON.stringify(e)).join(',\n'));
  for (let copy = 0; written < bytes; ++copy) {
    const piece = body.map((event) => {
      const e = JSON.parse(JSON.stringify(event));
      const newFormat = e.args.start !== undefined;
      if (e.args.wall_us !== undefined) e.args.wall_us += copy * wallEnd;
      if (newFormat) {
        e.args.start += copy * kernelEnd;
        e.args.due += copy * kernelEnd;
        e.ts += copy * wallEnd;
      } else {
        e.ts += copy * kernelEnd * 1e6;
      }
      return ',\n' + JSON.stringify(e);
    }).join('');
    written += fs.writeSync(file, piece);
  }
  fs.closeSync(file);
  return written;
}

async function measure(browser, trace) {
  const server = spawn('/usr/bin/python3', [replayScript, trace], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve) => server.stdout.once('data', (data) => resolve(String(data).trim())));
  const page = await browser.newPage();
  const began = Date.now();
  await page.goto(address);
  await page.waitForSelector('body[data-replay-loaded="yes"]', { timeout: 600000 });
  const loadMs = Date.now() - began;
  const figures = await page.evaluate(() => {
    const slider = document.querySelector('[data-replay-time]');
    const moveTo = (value) => {
      slider.value = String(value);
      slider.dispatchEvent(new Event('input'));
    };
    const end = Number(slider.max);
    let t = performance.now();
    for (let i = 1; i <= 20; ++i) moveTo(end * i / 21);
    const moveMs = (performance.now() - t) / 20;
    t = performance.now();
    for (let i = 0; i < 200; ++i) document.querySelector('[data-replay-next]').click();
    const stepMs = (performance.now() - t) / 200;
    return { moveMs, stepMs, position: document.querySelector('[data-replay-position]').textContent };
  });
  await page.close();
  server.kill('SIGTERM');
  return { loadMs, ...figures };
}

(async () => {
  const [source, ...sizes] = process.argv.slice(2);
  if (!source || !sizes.length) {
    console.error('usage: node replay_large.js TRACE MEGABYTES [MORE_MEGABYTES...]');
    process.exit(2);
  }
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'replay-large.'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    for (const megabytes of sizes.map(Number)) {
      const trace = path.join(folder, megabytes + 'mb.json');
      const bytes = largeTrace(source, megabytes * 1024 * 1024, trace);
      const { loadMs, moveMs, stepMs, position } = await measure(browser, trace);
      console.log((bytes / 1048576).toFixed(1) + ' MB (' + position.replace(/^call \d+ of /, '') + ' calls): open '
        + loadMs + ' ms, a move of the slider ' + moveMs.toFixed(1) + ' ms, a step ' + stepMs.toFixed(1) + ' ms');
      fs.rmSync(trace);
    }
  } finally {
    await browser.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
})();

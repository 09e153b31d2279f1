// The replay of a run (scripts/replay.py and web/page/replay.*) in a real
// browser (Debian's chromium driven by playwright-core), on the traces of
// real runs of the elevator tasks (trace_journey: 'u' at 1 s of kernel
// time, the trip up, the door opens and closes by itself, 'q'):
//   at moments during the trip the replay's Limit.txt is what the plant
//   wrote last before that moment, by the trace's own records and by a
//   recorder of the file on the disk (file_recorder.py, a process apart);
//   the arrow keys and the buttons visit every call once, in the order they
//   started, and show what each read, wrote and took; play and pause; the
//   trace of a killed program, also with a last line cut short, opens with
//   what is whole; the page opened from the disk reads a trace file chosen
//   in it; nothing is fetched but the page's own files and the trace.
//
// Usage: EV_TRACE_JOURNEY=PATH EV_REPLAY_SCRATCH=DIR node --test replay_test.js
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { waitFor } = require('./program.js');

const journey = process.env.EV_TRACE_JOURNEY;
const scratchBase = process.env.EV_REPLAY_SCRATCH || '/tmp/ev-replay-tests';
const source = path.resolve(__dirname, '..', '..');
const replayScript = path.join(source, 'scripts', 'replay.py');
const replayPage = path.join(source, 'web', 'page', 'replay.html');
// The journey on the wall clock at 2 kernel seconds a wall second: the plant's
// steps, 2 kernel seconds apart, are a wall second apart on the disk, long
// enough for the recorder to see each one on a busy machine.
const SPEED = 2;
const JOURNEY_MS = 120000;

function scratch(name) {
  const folder = path.join(scratchBase, name);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// A child process with its standard error kept, and its end awaited.
function start(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (data) => { child.out += data; });
  child.stderr.on('data', (data) => { child.err += data; });
  child.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// The trace's events, line by line (each event stands on a line of its
// own): those of the whole lines, and whether the array was closed.
function wholeEvents(text) {
  const events = [];
  let closed = false;
  const lines = text.split('\n');
  lines.forEach((line, number) => {
    // The program ends the array with a "]" on a line of its own.
    if (line.trim() === ']') {
      closed = true;
      return;
    }
    const body = line.trim().replace(/^\[/, '').replace(/,$/, '');
    if (body === '') return;
    try {
      events.push(JSON.parse(body));
    } catch (error) {
      assert.equal(number, lines.length - 1, 'only the last line may be cut: ' + line);
    }
  });
  return { events, closed };
}

const kernelStart = (event) => (event.args.start !== undefined ? event.args.start : event.ts / 1e6);
// Kernel times as the page shows them: to the nanosecond the trace gives.
const assertSameTime = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, actual + ' is not ' + expected + ' ' + (what || ''));
const callsOf = (events) => events.filter((event) => event.ph === 'X');

// The local time at which the trace's wall time 0 was, in ms since the epoch.
function startedMs(events) {
  const label = events.find((event) => event.name === 'process_labels').args.labels;
  const m = /^started (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})$/.exec(label);
  assert.ok(m, label);
  const [year, month, day, hour, minute, second, ms] = m.slice(1).map(Number);
  return new Date(year, month - 1, day, hour, minute, second, ms).getTime();
}

// The journey in a folder of its own, its trace and, when `record`, the
// texts Limit.txt took on the disk; `extra` are trace_journey's options.
async function runJourney(name, extra = [], record = false) {
  const folder = scratch(name);
  const work = path.join(folder, 'work');
  fs.mkdirSync(work);
  const trace = path.join(folder, 'trace.json');
  const recording = path.join(folder, 'limit-texts.jsonl');
  let recorder = null;
  if (record) {
    recorder = start('/usr/bin/python3', [path.join(__dirname, 'file_recorder.py'), path.join(work, 'Limit.txt'), recording]);
    await waitFor('the recorder runs', () => fs.existsSync(recording), 20000);
  }
  const program = start(journey, [work, trace, 'wall', String(64 * 1024 * 1024), String(SPEED), ...extra]);
  return { folder, trace, recording, recorder, program };
}

async function setMoment(page, seconds) {
  await page.$eval('[data-replay-time]', (slider, value) => {
    slider.value = String(value);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  }, seconds);
}

const fileText = (page, name) => page.textContent('[data-file="' + name + '"]');

describe('the replay of a run', () => {
  let browser;
  let page;
  let server;
  let address;
  let trip;          // the finished journey: {events, trace, recorded}
  const requests = [];

  before(async () => {
    assert.ok(journey, 'EV_TRACE_JOURNEY names trace_journey');
    const run = await runJourney('trip', [], true);
    const { code } = await waitFor('the journey ends', async () => {
      const ended = await Promise.race([run.program.ended, new Promise((r) => setTimeout(() => r(null), 200))]);
      return ended;
    }, JOURNEY_MS, 0);
    assert.equal(code, 0, run.program.err);
    run.recorder.kill('SIGTERM');
    await run.recorder.ended;
    const text = fs.readFileSync(run.trace, 'utf8');
    const { events, closed } = wholeEvents(text);
    assert.ok(closed, 'the finished journey closed its trace');
    const recorded = fs.readFileSync(run.recording, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    trip = { events, trace: run.trace, recorded, folder: run.folder };

    // The server on a trace of its own, which the tests below replace.
    const served = path.join(run.folder, 'served.json');
    fs.copyFileSync(run.trace, served);
    trip.served = served;
    server = start('/usr/bin/python3', [replayScript, served]);
    address = await waitFor('the server prints its address', () => {
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(server.out);
      return m && m[1];
    }, 20000);

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    page.on('request', (request) => requests.push(request.url()));
    // Every call the run panel shows, in the order shown: read afterwards, so
    // that a quick succession of steps misses none.
    await page.addInitScript(() => {
      window.callsShown = [];
      document.addEventListener('DOMContentLoaded', () => {
        const panel = document.querySelector('[data-replay-run]');
        new MutationObserver(() => {
          const shown = window.callsShown;
          const index = Number(panel.dataset.index);
          if (!shown.length || shown[shown.length - 1].index !== index) {
            shown.push({ index, task: Number(panel.dataset.task), start: Number(panel.dataset.start), wallUs: Number(panel.dataset.wallUs) });
          }
        }).observe(panel, { attributes: true, attributeFilter: ['data-index'] });
      });
    });
    await page.goto(address);
    await page.waitForSelector('body[data-replay-loaded="yes"]', { timeout: 20000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) server.kill('SIGTERM');
  });

  it('shows Limit.txt at moments of the trip as the plant wrote it last before them, by the trace and on the disk', async () => {
    const { events, recorded } = trip;
    const started = startedMs(events);
    // The plant's writes of Limit.txt, in the order they started.
    const writes = [];
    for (const call of callsOf(events)) {
      for (const access of call.args.wrote) {
        if (access.startsWith('Limit.txt=')) writes.push({ start: kernelStart(call), wallUs: call.args.wall_us, text: access.slice(10), task: call.name });
      }
    }
    writes.sort((a, b) => a.start - b.start);
    const changes = writes.filter((write, i) => i === 0 || write.text !== writes[i - 1].text);
    // The trip up and the door opening: at least ten steps of the plant.
    assert.ok(changes.length >= 10, changes.map((c) => c.text).join(' '));
    assert.deepEqual(changes.map((c) => c.task), changes.map(() => 'plant'));
    // The recorder saw the same texts on the disk, in the same order (it
    // may have seen the start's text before the plant wrote it again).
    const onDisk = recorded.map((r) => r.text).filter((text, i, all) => i === 0 || text !== all[i - 1]);
    assert.deepEqual(onDisk.slice(onDisk.length - changes.length), changes.map((c) => c.text));

    const diskTextAt = (epochMs) => {
      let text = null;
      for (const r of recorded) if (r.mtime_ns / 1e6 <= epochMs) text = r.text;
      return text;
    };
    for (let i = 0; i + 1 < changes.length; ++i) {
      const [a, b] = [changes[i], changes[i + 1]];
      // Halfway between two writes on the kernel clock, and on the wall.
      const moment = (a.start + b.start) / 2;
      const wallMs = started + (a.wallUs + b.wallUs) / 2 / 1000;
      await setMoment(page, moment);
      assert.equal(await fileText(page, 'Limit.txt'), a.text, 'at ' + moment);
      assert.equal(diskTextAt(wallMs), a.text, 'on the disk at ' + moment);
      assert.equal(await page.textContent('[data-writer="Limit.txt"]'), 'plant');
      // The moment of the next write shows it; the moment just before does not.
      await setMoment(page, b.start);
      assert.equal(await fileText(page, 'Limit.txt'), b.text, 'at ' + b.start);
      await setMoment(page, b.start - 1e-6);
      assert.equal(await fileText(page, 'Limit.txt'), a.text, 'just before ' + b.start);
    }
  });

  it('draws the shaft, the command under way and the motor of the moment', async () => {
    const { events } = trip;
    // Halfway up: the command 'u' under way, the controller driving up fast,
    // the basket between the floors with its door closed.
    const fast = callsOf(events).find((call) => call.args.wrote.includes('Motor.txt=U'));
    const between = callsOf(events).find((call) => call.args.wrote.includes('Limit.txt=nnnnyynn'));
    assert.ok(fast && between);
    await setMoment(page, Math.max(kernelStart(fast), kernelStart(between)));
    assert.equal(await fileText(page, 'Command.txt'), 'u');
    assert.equal(await page.textContent('[data-writer="Command.txt"]'), 'input');
    assert.equal(await page.textContent('#command'), 'UP');
    assert.equal(await page.textContent('#motor'), 'up, fast');
    assert.equal(await page.getAttribute('#basket', 'data-place'), '2');
    assert.equal(await page.getAttribute('#basket', 'data-door'), '0');
    assert.equal(await page.isVisible('#banner'), false);
    // At the end: the basket at the 2nd floor with the door closed again, and
    // the quit the last command.
    await setMoment(page, 1e9);
    assert.equal(await fileText(page, 'Limit.txt'), 'nnyyyynn');
    assert.equal(await fileText(page, 'Command.txt'), 'q');
    assert.equal(await page.getAttribute('#basket', 'data-place'), '4');
    assert.equal(await page.getAttribute('#basket', 'data-door'), '0');
    // The lanes end at the moment: the plant's last runs are there, and a
    // click on one goes to it.
    const plantRuns = await page.$$('#lanes g[data-task="44"] rect.run');
    assert.ok(plantRuns.length >= 5);
    const before = plantRuns[plantRuns.length - 3];
    const startShown = await before.getAttribute('data-start');
    await before.click();
    assert.equal(await page.getAttribute('[data-replay-run]', 'data-task'), '44');
    assert.equal(Number(await page.getAttribute('[data-replay-run]', 'data-start')).toFixed(4), startShown);
    assertSameTime(Number(await page.inputValue('[data-replay-time]')), Number(await page.getAttribute('[data-replay-run]', 'data-start')));
    assert.equal(await page.getAttribute('#lanes rect.run.current', 'data-start'), startShown);
  });

  it('steps through every call once, in the order they started, with the arrow keys and the buttons', async () => {
    const calls = callsOf(trip.events);
    await setMoment(page, 20);
    await page.focus('[data-replay-time]');  // the keys step even from the slider
    await page.keyboard.press('Home');
    assert.equal(await page.getAttribute('[data-replay-run]', 'data-index'), '0');
    assertSameTime(Number(await page.inputValue('[data-replay-time]')), kernelStart(calls[0]));
    await page.evaluate(() => { window.callsShown = []; });
    for (let i = 1; i < calls.length; ++i) await page.keyboard.press('ArrowRight');
    const shown = await page.evaluate(() => window.callsShown);
    assert.deepEqual(shown.map((s) => s.index), calls.slice(1).map((_, i) => i + 1));
    // Every call of the file once: known by its lane and its wall-clock start.
    const key = (task, wallUs) => task + '@' + wallUs.toFixed(1);
    const expected = calls.slice(1).map((call) => key(call.tid, call.args.wall_us)).sort();
    assert.deepEqual(shown.map((s) => key(s.task, s.wallUs)).sort(), expected);
    // In the order they started: on the kernel clock, and for calls of one
    // kernel moment on the wall clock.
    for (let i = 1; i < shown.length; ++i) {
      const [a, b] = [shown[i - 1], shown[i]];
      assert.ok(a.start < b.start || (a.start === b.start && a.wallUs <= b.wallUs), 'call ' + b.index + ' started before the one shown before it');
    }
    // Past the last call the step stays there.
    await page.keyboard.press('ArrowRight');
    assert.equal(Number(await page.getAttribute('[data-replay-run]', 'data-index')), calls.length - 1);
    await page.keyboard.press('ArrowLeft');
    await page.click('[data-replay-prev]');
    assert.equal(Number(await page.getAttribute('[data-replay-run]', 'data-index')), calls.length - 3);
    await page.click('[data-replay-next]');
    assert.equal(Number(await page.getAttribute('[data-replay-run]', 'data-index')), calls.length - 2);
  });

  it('shows what a call read, wrote, took and said, and when it was due and started', async () => {
    const taking = callsOf(trip.events).find((call) => call.args.took.includes('u'));
    assert.ok(taking, 'the input run that took u');
    // Step to it from just before it.
    await setMoment(page, kernelStart(taking) - 1e-6);
    let guard = 0;
    while (Number(await page.getAttribute('[data-replay-run]', 'data-wall-us')) !== taking.args.wall_us) {
      await page.keyboard.press('ArrowRight');
      assert.ok(++guard < 20, 'the run that took u is not among the next calls');
    }
    const field = (name) => page.textContent('[data-run-field="' + name + '"]');
    assert.match(await field('task'), /^41 input/);
    assert.match(await field('call'), /^run, pass \d+/);
    assert.equal(await field('took'), '"u"');
    const list = async (name) => (await field(name)).split('\n').filter(Boolean).map((item) => JSON.parse(item));
    assert.deepEqual(await list('wrote'), taking.args.wrote);
    assert.deepEqual(await list('read'), taking.args.read);
    assert.deepEqual(await list('said'), taking.args.said);
    assert.ok((await list('wrote')).includes('Command.txt=u'));
    const start = kernelStart(taking);
    const due = taking.args.due !== undefined ? taking.args.due : start - taking.args.late_us / 1e6;
    assert.equal(await field('start'), start.toFixed(9) + ' s');
    assert.equal(await field('due'), due.toFixed(9) + ' s');
    assert.equal(await field('late'), (taking.args.late_us / 1000).toFixed(3) + ' ms');
    // The slider stands at the call's start, and the files show its writes.
    assertSameTime(Number(await page.inputValue('[data-replay-time]')), start);
    assert.equal(await fileText(page, 'Command.txt'), 'u');
    assert.equal(await fileText(page, 'PermitCommand.txt'), 'N');
    // One call back, the input had not taken the key yet.
    await page.keyboard.press('ArrowLeft');
    assert.notEqual(Number(await page.getAttribute('[data-replay-run]', 'data-wall-us')), taking.args.wall_us);
    assert.equal(await fileText(page, 'Command.txt'), 'N');
    assert.equal(await fileText(page, 'PermitCommand.txt'), 'c');
  });

  it('plays at the speed chosen and pauses', async () => {
    const moment = () => page.inputValue('[data-replay-time]').then(Number);
    await setMoment(page, 2);
    for (const [speed, by] of [[1, 1], [10, 5]]) {
      await page.selectOption('[data-replay-speed]', String(speed));
      const from = await moment();
      const wallBefore = Date.now();
      if ((await page.getAttribute('[data-replay-play]', 'data-replay-play')) !== 'playing') await page.click('[data-replay-play]');
      await waitFor('the replay moves on by ' + by + ' kernel seconds', async () => (await moment()) >= from + by, 20000);
      const kernelMoved = (await moment()) - from;
      const wallMoved = (Date.now() - wallBefore) / 1000;
      // Never faster than the speed chosen (a frame's worth of slack).
      assert.ok(kernelMoved <= (wallMoved + 0.1) * speed, speed + 'x: ' + kernelMoved + ' kernel s in ' + wallMoved + ' s');
    }
    await page.click('[data-replay-play]');
    assert.equal(await page.getAttribute('[data-replay-play]', 'data-replay-play'), 'paused');
    const paused = await moment();
    // Some frames later it still stands there.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 100)))));
    assert.equal(await moment(), paused);
    // At 50x it plays to the end of the run and stops there.
    await page.selectOption('[data-replay-speed]', '50');
    await page.click('[data-replay-play]');
    await waitFor('the replay stops at the end', async () => (await page.getAttribute('[data-replay-play]', 'data-replay-play')) === 'paused', 20000);
    const end = Math.max(...callsOf(trip.events).map(kernelStart));
    assertSameTime(await moment(), end);
    assert.equal(await fileText(page, 'Command.txt'), 'q');
  });

  it("opens a killed program's trace, also with its last line cut short, with what is whole", async () => {
    const run = await runJourney('killed', ['--pause-at', '12', path.join(scratchBase, 'killed', 'never')]);
    await waitFor('the journey pauses at 12 s', () => run.program.err.includes('paused at'), JOURNEY_MS);
    // Written at least up to the plant's runs before the pause.
    await waitFor('the trace holds the plant up to 10 s', () => {
      const { events } = wholeEvents(fs.readFileSync(run.trace, 'utf8'));
      return callsOf(events).some((call) => call.tid === 44 && kernelStart(call) >= 10);
    }, 20000);
    run.program.kill('SIGKILL');
    assert.equal((await run.program.ended).signal, 'SIGKILL');
    const killed = fs.readFileSync(run.trace, 'utf8');
    assert.ok(!killed.trimEnd().endsWith(']'), 'a killed program leaves no "]"');
    const lastLine = killed.lastIndexOf('\n', killed.length - 2) + 1;
    const inString = killed.indexOf('"name":"', lastLine) + 10;
    assert.ok(inString > lastLine + 10, 'the last line is an event: ' + killed.slice(lastLine));
    const cases = [
      ['as the killed program left it', killed],
      ['with its last event cut in the middle', killed.slice(0, lastLine + Math.floor((killed.length - lastLine) / 2))],
      ['cut just after a separator', killed.slice(0, lastLine)],
      ['cut in the middle of a string of the last event', killed.slice(0, inString)],
    ];
    for (const [what, text] of cases) {
      fs.writeFileSync(trip.served, text);
      const { events } = wholeEvents(text);
      const calls = callsOf(events);
      const limits = calls.flatMap((call) => call.args.wrote.filter((a) => a.startsWith('Limit.txt=')).map((a) => [kernelStart(call), a.slice(10)]));
      limits.sort((a, b) => a[0] - b[0]);
      await page.reload();
      await page.waitForSelector('[data-replay-status]:not([data-replay-status="waiting"])', { timeout: 20000 });
      assert.equal(await page.getAttribute('[data-replay-status]', 'data-replay-status'), 'unfinished',
        what + ': ' + await page.textContent('[data-replay-status]'));
      assertSameTime(Number(await page.getAttribute('[data-replay-time]', 'max')), Math.max(...calls.map(kernelStart)), what);
      assert.match(await page.textContent('[data-replay-position]'), new RegExp(' of ' + calls.length + '$'), what);
      await setMoment(page, 1e9);
      assert.equal(await fileText(page, 'Limit.txt'), limits[limits.length - 1][1], what);
      assert.equal(Number(await page.getAttribute('[data-replay-run]', 'data-index')), calls.length - 1, what);
    }
    fs.copyFileSync(trip.trace, trip.served);
  });

  it('shows the stop banner while Safety.txt holds s, and a refused key from the moment it was refused', async () => {
    // A small trace of the input task's runs, as the program writes them.
    const run = (start, fields) => JSON.stringify({
      name: 'input', cat: 'run', ph: 'X', pid: 1, tid: 41, ts: start * 1e6, dur: 5,
      args: { call: 'run', pass: 1, runs: 1, depth: 0, due: start, start, late_us: 0, wall_us: start * 1e6, wall_dur_us: 5,
        read: [], wrote: [], took: [], said: [], shown: [], ...fields },
    });
    const read = ['Safety.txt=r', 'Limit.txt=nnyyyynn', 'PermitCommand.txt=c', 'PermitTurnOpen.txt=N', 'Motor.txt=s'];
    const text = '[\n' + [
      '{"name":"process_labels","ph":"M","pid":1,"tid":0,"args":{"labels":"started 2026-12-17 00:00:00.000"}}',
      '{"name":"thread_name","ph":"M","pid":1,"tid":41,"args":{"name":"input"}}',
      run(1, { read }),
      run(2, { read, took: ['h'], shown: ["\nA Basket isn't 1st Floor"] }),
      run(5, { read, took: ['s'], wrote: ['Safety.txt=s', 'Motor.txt=s', 'Command.txt=N', 'PermitCommand.txt=N'] }),
      run(7, { read: ['Safety.txt=s'], took: ['r'], wrote: ['Safety.txt=h', 'Command.txt=N', 'PermitCommand.txt=c'] }),
    ].join(',\n') + '\n]\n';
    fs.writeFileSync(trip.served, text);
    await page.reload();
    await page.waitForSelector('[data-replay-status="complete"]', { timeout: 20000 });
    const cases = [
      // moment, banner shown, Safety.txt, refused key shown
      [1, false, 'r', null],
      [2, false, 'r', 'h'],
      [4.9, false, 'r', 'h'],
      [5, true, 's', 'h'],
      [6.9, true, 's', 'h'],
      [7, false, 'h', 'h'],
    ];
    for (const [moment, banner, safety, refused] of cases) {
      await setMoment(page, moment);
      assert.equal(await page.isVisible('#banner'), banner, 'banner at ' + moment);
      assert.equal(await fileText(page, 'Safety.txt'), safety, 'at ' + moment);
      assert.equal(await page.isVisible('#refused'), refused !== null, 'refusal at ' + moment);
      if (refused !== null) {
        assert.equal(await page.textContent('#refused-key'), refused);
        assert.match(await page.textContent('#refused-reason'), /1st floor/i);
      }
    }
    fs.copyFileSync(trip.trace, trip.served);
  });

  it('fetches nothing but its own files and the trace', () => {
    const paths = new Set(requests.map((url) => {
      assert.ok(url.startsWith(address), url);
      return '/' + url.slice(address.length);
    }));
    assert.deepEqual([...paths].sort(), ['/', '/page.css', '/replay.js', '/trace.json', '/view.js']);
  });

  it('opened from the disk, reads the trace file chosen in it', async () => {
    const local = await browser.newPage();
    const errors = [];
    local.on('pageerror', (error) => errors.push(error.message));
    await local.goto('file://' + replayPage);
    await local.waitForSelector('[data-replay-status="waiting"]');
    await local.setInputFiles('[data-replay-open]', trip.trace);
    await local.waitForSelector('body[data-replay-loaded="yes"]', { timeout: 20000 });
    assert.equal(await local.getAttribute('[data-replay-status]', 'data-replay-status'), 'complete');
    await setMoment(local, 1e9);
    assert.equal(await fileText(local, 'Limit.txt'), 'nnyyyynn');
    assert.deepEqual(errors, []);
    await local.close();
  });
});

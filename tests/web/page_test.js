// The page in a real browser (Debian's chromium driven by playwright-core)
// against the real program on the wall clock, one journey:
//   the race the page drew during the demonstration; the shaft laid out
//   inside its panel with the basket on the floor; 'u' clicked on the page
//   takes the basket up (the page's Limit.txt and the file on disk reach
//   nnyynnyy) while a second page follows and is reloaded mid-trip, the key
//   marked on the input task's lane; the lanes show the plant's runs 2 s
//   apart; pointing at a plant run tells what it read and wrote; a refused
//   key shows its reason on the page and on the console; on the way down a
//   key the input task ignores says why; a held picture stays while the
//   elevator runs on and catches up when let go; the page's own lane
//   hides; 's' shows the banner (moving nothing), a stop marker, meanings
//   that agree with one another, and sends the mail; 'r' takes the banner
//   away; 'q' ends the program and the page says so.
//
// Usage: EV_E2E_SERVICES=DIR EV_WEB_PORT=PORT EV_PROGRAM=PATH_TO_elevator node --test page_test.js
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { Program, prepareWork, waitFor, gotoWhenServed, mails } = require('./program.js');

const programPath = process.env.EV_PROGRAM;
const port = Number(process.env.EV_WEB_PORT);
const address = 'http://127.0.0.1:' + port + '/';
const PLANT_STEP = 2.0;        // kernel seconds between plant runs, wall seconds on this clock
const STEP_TOLERANCE = 0.3;
const TRIP_MS = 60000;         // a trip is about ten plant steps

const fileText = (page, name) => page.textContent('[data-file="' + name + '"]');
const meansText = (page, name) => page.textContent('[data-means="' + name + '"]');

// A box as plain numbers, read in the page.
const boxOf = (page, selector) => page.$eval(selector, (element) => {
  const box = element.getBoundingClientRect();
  return { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
});

// The key line of the page as one text: "d ignored: a command is under way".
const keyLine = async (page) => (await page.isVisible('#refused'))
  ? (await page.textContent('#refused-key')) + ' ' + (await page.textContent('#refused-verdict')) + ': '
    + (await page.textContent('#refused-reason'))
  : null;

describe('the elevator page', () => {
  let program;
  let browser;
  let pageA;
  let pageB;

  before(async () => {
    assert.ok(port > 0, 'EV_WEB_PORT names the port');
    // The browser first: the race lasts some 10 s after the program's start,
    // and the page must be open by then.
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    pageA = await browser.newPage();
    // Every race the page draws is kept in the page itself as it is drawn,
    // so that the test reads the race afterwards instead of having to look
    // at the moment it stands (the race is over in seconds, and on a busy
    // machine a look may come too late).
    await pageA.addInitScript(() => {
      window.raceSeen = [];
      new MutationObserver(() => {
        const panel = document.querySelector('#race-panel');
        const race = document.querySelector('#race');
        if (!panel || panel.hidden || !race) return;
        const seen = window.raceSeen;
        if (seen[seen.length - 1] !== race.textContent) seen.push(race.textContent);
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    pageB = await browser.newPage();
    const work = prepareWork('page', ['kernel_clock = wall', 'web_port = ' + port]);
    program = new Program(programPath, work);
    await gotoWhenServed(pageA, address, 20000);
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) program.stop();
  });

  it('shows the race of the demonstration', async () => {
    // Read once the demonstration is over: what the page drew during it.
    await waitFor('the elevator is running', () => program.screen().includes('COMMAND>'), 90000);
    await pageA.waitForSelector('#race-panel', { state: 'hidden', timeout: 10000 });
    const tracks = await pageA.evaluate(() => window.raceSeen);
    assert.ok(tracks.length > 0, 'the page drew no race');
    const cells = tracks.map((track) => {
      const rows = track.split('\n');
      assert.equal(rows.length, 8, track);
      return rows.map((row, i) => {
        const m = row.match(new RegExp('^( *)<' + (i + 1) + '>( *)\\|$'));
        assert.ok(m, 'runner ' + (i + 1) + ' drawn as ' + JSON.stringify(row));
        assert.equal(m[2].length, Math.max(0, 13 - m[1].length), row);
        return m[1].length;
      });
    });
    // No runner goes backwards from one drawing to the next.
    for (let runner = 0; runner < 8; ++runner) {
      const column = cells.map((track) => track[runner]);
      assert.deepEqual(column, [...column].sort((a, b) => a - b), 'runner ' + (runner + 1) + ': ' + column.join(' '));
    }
  });

  it('lays the shaft out inside its panel, the basket standing on the floor at the 1st floor', async () => {
    await waitFor('the elevator is running', () => program.screen().includes('COMMAND>'), 90000);
    await waitFor('page A shows the plant at the 1st floor', async () => (await fileText(pageA, 'Limit.txt')) === 'yynnyynn', 10000);
    // Measured once the basket has come to rest at the 1st floor: no
    // transition of it or its leaves under way.
    await waitFor('the basket at rest', () => pageA.$eval('#basket', (basket) => basket.dataset.place === '0'
      && basket.getAnimations({ subtree: true }).length === 0), 10000);
    const basket = await boxOf(pageA, '#basket');
    const floor = await pageA.$eval('#shaft', (shaft) =>
      shaft.getBoundingClientRect().bottom - parseFloat(getComputedStyle(shaft).borderBottomWidth));
    assert.ok(Math.abs(basket.bottom - floor) < 0.5, 'basket bottom ' + basket.bottom + ', shaft floor ' + floor);

    const panel = await boxOf(pageA, '#shaft-panel');
    const labels = await pageA.$$eval('.landing span', (spans) => spans.map((span) => {
      const box = span.getBoundingClientRect();
      return { text: span.textContent, left: box.left, right: box.right, top: box.top, bottom: box.bottom };
    }));
    assert.equal(labels.length, 2);
    for (const label of labels) {
      assert.ok(label.left >= panel.left && label.right <= panel.right && label.top >= panel.top && label.bottom <= panel.bottom,
        label.text + ' at ' + JSON.stringify(label) + ', the panel at ' + JSON.stringify(panel));
    }
  });

  it('takes the basket up with a click, two pages following, one reloaded mid-trip', async () => {
    await waitFor('the elevator is running', () => program.screen().includes('COMMAND>'), 90000);
    await waitFor('page A shows the plant at the 1st floor', async () => (await fileText(pageA, 'Limit.txt')) === 'yynnyynn', 10000);
    await pageB.goto(address);
    await waitFor('page B shows the plant', async () => (await fileText(pageB, 'Limit.txt')) === 'yynnyynn', 10000);

    await pageA.click('[data-key="u"]');
    await waitFor('Command.txt holds u', () => program.file('Command.txt') === 'u', 5000);
    // Marked on the lane of the task that took it, and said which task that
    // was; looked at in one go, as a redraw may move the lanes.
    const mark = await waitFor('the key u is marked', () => pageA.evaluate(() => {
      const found = document.querySelector('#lanes .key-mark[data-key="u"]');
      if (!found) return null;
      const box = found.querySelector('rect').getBoundingClientRect();
      const lanes = [...document.querySelectorAll('#lanes g[data-task]')].filter((lane) => {
        const run = lane.querySelector('rect.run');
        const runBox = run && run.getBoundingClientRect();
        return runBox && runBox.top >= box.top && runBox.bottom <= box.bottom;
      });
      return { task: found.dataset.task, class: found.getAttribute('class'), title: found.querySelector('title').textContent,
        lanes: lanes.map((lane) => lane.dataset.task) };
    }), 5000);
    // Acted on: neither refused nor ignored.
    assert.deepEqual(mark, { task: '41', class: 'key-mark', title: 'u taken by input', lanes: ['41'] });
    await waitFor('the basket has left the 1st floor', () => program.file('Limit.txt') === 'nnnnyynn', TRIP_MS);
    await pageB.reload();
    // Picks up where the plant is, not where it started.
    await waitFor('page B shows the plant after the reload', async () => {
      const shown = await fileText(pageB, 'Limit.txt');
      return shown !== '' && shown === program.file('Limit.txt') && shown !== 'yynnyynn';
    }, 3000);

    // The program first, then the pages: the door stands open for 10 s
    // only, and a page on a loaded machine may show it after the program
    // has begun to close it.
    await waitFor('the basket is at the 2nd floor, door open', () => program.file('Limit.txt') === 'nnyynnyy', TRIP_MS);
    for (const page of [pageA, pageB]) {
      await waitFor('the page shows the basket at the 2nd floor, door open',
        async () => (await fileText(page, 'Limit.txt')) === 'nnyynnyy', TRIP_MS);
    }
    assert.equal(await pageA.textContent('[data-writer="Limit.txt"]'), 'plant');
  });

  it('draws the plant runs 2 s apart in the lanes', async () => {
    const starts = await waitFor('the plant lane holds several runs', async () => {
      const found = await pageA.$$eval('#lanes g[data-task="44"] rect', (rects) => rects.map((r) => Number(r.dataset.start)));
      return found.length >= 5 ? found : null;
    }, 15000, 300);
    const gaps = starts.slice(1).map((start, i) => start - starts[i]);
    for (const gap of gaps) assert.ok(Math.abs(gap - PLANT_STEP) < STEP_TOLERANCE, 'plant runs ' + gaps.join(', ') + ' s apart');
  });

  it('tells what a run did when it is pointed at', async () => {
    // The plant writes Limit.txt at every step: its newest run on the page
    // wrote what the file holds, unless a step came in between (looked at
    // again then).
    const detail = await waitFor('the newest plant run pointed at', async () => {
      const before = program.file('Limit.txt');
      try {
        await pageA.hover('#lanes g[data-task="44"] rect.run >> nth=-1', { timeout: 1000 });
      } catch (error) {
        return null;   // redrawn under the pointer: once more
      }
      const lines = await pageA.$$eval('#run-detail:not([hidden]) dd', (dds) =>
        Object.fromEntries(dds.map((dd) => [dd.dataset.line, dd.textContent])));
      if (program.file('Limit.txt') !== before || !lines.wrote || !lines.wrote.split('  ').includes('Limit.txt=' + before)) return null;
      return lines;
    }, 15000, 100);
    assert.equal(detail.task, '44 plant');
    assert.ok(detail.read.split('  ').some((entry) => /^Motor\.txt=.$/.test(entry)), 'read ' + detail.read);
    assert.equal(detail.took, '-');
    assert.match(detail.lateness, /^\d+\.\d ms(, on time| late)$/);
    assert.match(detail.began, /^\d+\.\d{3} s, due \d+\.\d{3} s$/);
    await pageA.mouse.move(0, 0);
    await pageA.waitForSelector('#run-detail', { state: 'hidden', timeout: 2000 });
  });

  it('shows a refused key and its reason, on the page and on the console', async () => {
    // At the 2nd floor the 1st floor's close key is refused, whatever the
    // door does; but only while commands are taken. The key goes once the
    // door has closed by itself (ten seconds after it opened): from then on
    // no time-out can start a command of its own and take the key's place.
    await waitFor('the door closed at the 2nd floor, commands taken', () => program.file('Limit.txt') === 'nnyyyynn'
      && program.file('Command.txt') === 'N' && program.file('PermitCommand.txt') === 'c', 60000);
    const outputBefore = program.output().length;
    await pageA.keyboard.press('h');
    await waitFor('the page shows the refusal', async () => (await pageA.textContent('#refused-key')) === 'h', 5000);
    assert.equal(await keyLine(pageA), "h refused: basket isn't at the 1st floor");
    // The console shows it until the next picture, maybe only a moment:
    // looked for in what the program wrote to its terminal.
    await waitFor('the console shows the refusal',
      () => program.output().slice(outputBefore).includes("A Basket isn't 1st Floor"), 5000);
    assert.equal(program.file('Command.txt'), 'N');
    assert.equal(program.file('PermitCommand.txt'), 'c');
  });

  it('says why a key was ignored, and marks it', async () => {
    // At the 2nd floor with the door closed the 1st floor's call is taken;
    // once the basket is between the floors, DOWN is ignored: a command is
    // under way.
    await pageA.click('[data-key="y"]');
    await waitFor('Command.txt holds y', () => program.file('Command.txt') === 'y', 5000);
    await waitFor('the basket is between the floors', () => program.file('Limit.txt') === 'nnnnyynn', TRIP_MS);
    await pageA.keyboard.press('d');
    await waitFor('the page says d was ignored', async () => (await keyLine(pageA)) === 'd ignored: a command is under way', 5000);
    assert.equal(program.file('Command.txt'), 'y');
    const marks = await pageA.$$eval('#lanes .key-mark', (found) => found.map((mark) =>
      [mark.dataset.key, mark.dataset.task, mark.getAttribute('class')]));
    assert.deepEqual(marks.filter(([key]) => key === 'y' || key === 'd'),
      [['y', '41', 'key-mark'], ['d', '41', 'key-mark ignored']]);
  });

  it('works out why the input task ignored a key from the files that run read', async () => {
    const files = (safety, command, permit, turnOpen, limit) => ['Command.txt=' + command, 'Safety.txt=' + safety,
      'PermitCommand.txt=' + permit, 'PermitTurnOpen.txt=' + turnOpen, 'Motor.txt=s', 'Limit.txt=' + limit];
    const cases = [
      // [what, key, read, wrote, shown, expected]
      ['accepted', 'u', files('r', 'N', 'c', 'N', 'yynnyynn'), ['Command.txt=u'], [], null],
      ['refused', 'H', files('r', 'N', 'c', 'N', 'yynnyynn'), [], ["\nA Basket isn't 2nd Floor"],
        ['refused', "basket isn't at the 2nd floor"]],
      ['under way', 'd', files('r', 'u', 'N', 'N', 'nnnnyynn'), [], [], ['ignored', 'a command is under way']],
      ['stopped', 'u', files('s', 'N', 'N', 'N', 'yynnyynn'), [], [], ['ignored', 'emergency stop: RECOVERY (r) first']],
      ['closing at the 1st', 'u', files('r', 'c', 'N', 'o', 'yynnnyyn'), [], [],
        ['ignored', 'the door is closing at the 1st floor: only d, o and y open it again']],
      ['closing at the 2nd', 'd', files('r', 'c', 'N', 'o', 'nnyynyyn'), [], [],
        ['ignored', 'the door is closing at the 2nd floor: only u, o and Y open it again']],
      ['open door, nothing closing', 'o', files('r', 'c', 'N', 'o', 'yynnnnyy'), [], [], ['ignored', 'a command is under way']],
      ['not a key', 'x', files('r', 'N', 'c', 'N', 'yynnyynn'), [], [], ['ignored', 'not a key of the menu']],
      ['unreadable', 'u', files('r', 'N', 'c', 'N', 'yynnyynn').map((entry) => entry.replace('Motor.txt=s', 'Motor.txt!')),
        [], [], ['ignored', 'Motor.txt could not be read']],
      ['a runner', 'r', [], [], [], null],
    ];
    const got = await pageA.evaluate((table) => table.map(([, key, read, wrote, shown]) => {
      const outcome = EVView.keyOutcome({ task: 41, due: 1, start: 1, read, wrote, took: [key], said: [], shown, merged: 1 });
      return outcome && [outcome.verdict, outcome.reason];
    }), cases);
    cases.forEach(([what, , , , , expected], i) => assert.deepEqual(got[i], expected, what));
  });

  it('holds the picture while the elevator runs on, and catches up when let go', async () => {
    await pageA.click('#pause');
    const held = {
      limit: await fileText(pageA, 'Limit.txt'),
      clock: await pageA.textContent('#clock'),
      lanes: await pageA.innerHTML('#lanes'),
    };
    const moved = await waitFor('the plant moves on', () => {
      const limit = program.file('Limit.txt');
      return limit !== held.limit ? limit : null;
    }, TRIP_MS, 100);
    // The news of the move has come: the other page, not held, shows it.
    await waitFor('page B shows the move', async () => (await fileText(pageB, 'Limit.txt')) === moved, 5000);
    assert.equal(await fileText(pageA, 'Limit.txt'), held.limit);
    assert.equal(await pageA.textContent('#clock'), held.clock);
    assert.equal(await pageA.innerHTML('#lanes'), held.lanes);
    assert.equal(await pageA.isVisible('#held'), true);

    await pageA.click('#pause');
    await waitFor('the page catches up', async () => (await fileText(pageA, 'Limit.txt')) === program.file('Limit.txt')
      && (await pageA.textContent('#clock')) !== held.clock, 5000);
    assert.equal(await pageA.isVisible('#held'), false);
  });

  it("hides the page's own lane, and shows it again", async () => {
    const pageLane = () => pageA.$('#lanes g[data-task="46"]');
    assert.equal(await pageA.isChecked('#hide-page'), true, 'hidden from the start');
    assert.equal(await pageLane(), null);
    assert.ok(await pageA.$('#lanes g[data-task="41"]'), 'the other lanes are drawn');
    await pageA.uncheck('#hide-page');
    await waitFor("the page's lane is drawn", pageLane, 5000);
    assert.equal(await pageA.textContent('#lanes g[data-task="46"] text'), '46 web page');
    await pageA.check('#hide-page');
    await waitFor("the page's lane is gone", async () => (await pageLane()) === null, 5000);
  });

  it('stops on s with the banner and the mail, and goes on after r', async () => {
    const mailsBefore = mails().length;
    assert.equal(await pageB.isVisible('#banner'), false);
    assert.equal(await pageA.$('#lanes .stop-mark'), null);
    const shaftBefore = await boxOf(pageA, '#shaft-panel');
    await pageB.click('[data-key="s"]');
    await waitFor('Safety.txt holds s', () => program.file('Safety.txt') === 's', 5000);
    for (const page of [pageA, pageB]) await page.waitForSelector('#banner:not([hidden])', { timeout: 5000 });
    // Where it stands: its height follows the row's (the files' meanings
    // grow during a stop).
    const shaftAfter = await boxOf(pageA, '#shaft-panel');
    assert.deepEqual([shaftAfter.left, shaftAfter.top], [shaftBefore.left, shaftBefore.top], 'the banner moves nothing');
    await waitFor('the stop is marked', () => pageA.$('#lanes .stop-mark'), 5000);

    // The stop leaves 'N' in Command.txt and in PermitCommand.txt: neither
    // says a command is under way.
    await waitFor('the page shows the stop in the files', async () => (await fileText(pageA, 'Command.txt')) === 'N'
      && (await fileText(pageA, 'PermitCommand.txt')) === 'N', 5000);
    const means = {};
    for (const file of ['Safety.txt', 'Command.txt', 'PermitCommand.txt']) means[file] = await meansText(pageA, file);
    assert.match(means['Safety.txt'], /emergency stop/);
    assert.match(means['Command.txt'], /^no command/);
    assert.match(means['PermitCommand.txt'], /emergency stop/);
    for (const [file, text] of Object.entries(means)) assert.doesNotMatch(text, /under way/, file + ': ' + text);
    assert.doesNotMatch(await pageA.textContent('#command'), /UP|DOWN|CALL|CLOSE|OPEN/);
    await waitFor('the alert mail went out', () => mails().length > mailsBefore, 30000, 200);

    await pageB.click('[data-key="r"]');
    await waitFor('Safety.txt holds h', () => program.file('Safety.txt') === 'h', 5000);
    await pageA.waitForSelector('#banner', { state: 'hidden', timeout: 5000 });
  });

  it('ends the program with q, and the pages say so', async () => {
    await pageA.click('[data-key="q"]');
    await waitFor('the page tells the end', async () => (await pageA.getAttribute('#link', 'data-link')) === 'ended', 15000);
    // Its last two screens stand for 7 s counted by the processor (the
    // kernel's SleepMSec counts, it does not sleep): on a loaded machine under
    // the sanitizers that takes far longer on the wall clock. The same bound
    // as the terminal runs' wait for the end.
    await waitFor('the program has ended', () => program.exitStatus() !== null, 120000, 200);
    assert.equal(program.exitStatus(), 0);
  });
});

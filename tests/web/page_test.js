// The page in a real browser (Debian's chromium driven by playwright-core)
// against the real program on the wall clock, one journey:
//   the race the page drew during the demonstration; 'u' clicked on the page
//   takes the basket up (the page's Limit.txt and the file on disk reach
//   nnyynnyy) while a second page follows and is reloaded mid-trip; the
//   lanes show the plant's runs 2 s apart; a refused key shows its reason
//   on the page and on the console; 's' shows the banner and sends the
//   mail; 'r' takes it away; 'q' ends the program and the page says so.
//
// Usage: EV_E2E_SERVICES=DIR EV_WEB_PORT=PORT EV_PROGRAM=PATH_TO_elevator node --test page_test.js
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { Program, prepareWork, waitFor, mails } = require('./program.js');

const programPath = process.env.EV_PROGRAM;
const port = Number(process.env.EV_WEB_PORT);
const address = 'http://127.0.0.1:' + port + '/';
const PLANT_STEP = 2.0;        // kernel seconds between plant runs, wall seconds on this clock
const STEP_TOLERANCE = 0.3;
const TRIP_MS = 60000;         // a trip is about ten plant steps

const fileText = (page, name) => page.textContent('[data-file="' + name + '"]');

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
    await waitFor('the page is served', async () => {
      try {
        await pageA.goto(address);
        return true;
      } catch (error) {
        return false;
      }
    }, 20000, 100);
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

  it('takes the basket up with a click, two pages following, one reloaded mid-trip', async () => {
    await waitFor('the elevator is running', () => program.screen().includes('COMMAND>'), 90000);
    await waitFor('page A shows the plant at the 1st floor', async () => (await fileText(pageA, 'Limit.txt')) === 'yynnyynn', 10000);
    await pageB.goto(address);
    await waitFor('page B shows the plant', async () => (await fileText(pageB, 'Limit.txt')) === 'yynnyynn', 10000);

    await pageA.click('[data-key="u"]');
    await waitFor('Command.txt holds u', () => program.file('Command.txt') === 'u', 5000);
    await waitFor('the basket has left the 1st floor', () => program.file('Limit.txt') === 'nnnnyynn', TRIP_MS);
    await pageB.reload();
    // Picks up where the plant is, not where it started.
    await waitFor('page B shows the plant after the reload', async () => {
      const shown = await fileText(pageB, 'Limit.txt');
      return shown !== '' && shown === program.file('Limit.txt') && shown !== 'yynnyynn';
    }, 3000);

    for (const page of [pageA, pageB]) {
      await waitFor('the page shows the basket at the 2nd floor, door open',
        async () => (await fileText(page, 'Limit.txt')) === 'nnyynnyy', TRIP_MS);
    }
    assert.equal(program.file('Limit.txt'), 'nnyynnyy');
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
    assert.equal(await pageA.textContent('#refused-reason'), "A Basket isn't 1st Floor");
    // The console shows it until the next picture, maybe only a moment:
    // looked for in what the program wrote to its terminal.
    await waitFor('the console shows the refusal',
      () => program.output().slice(outputBefore).includes("A Basket isn't 1st Floor"), 5000);
    assert.equal(program.file('Command.txt'), 'N');
    assert.equal(program.file('PermitCommand.txt'), 'c');
  });

  it('stops on s with the banner and the mail, and goes on after r', async () => {
    const mailsBefore = mails().length;
    assert.equal(await pageB.isVisible('#banner'), false);
    await pageB.click('[data-key="s"]');
    await waitFor('Safety.txt holds s', () => program.file('Safety.txt') === 's', 5000);
    for (const page of [pageA, pageB]) await page.waitForSelector('#banner:not([hidden])', { timeout: 5000 });
    await waitFor('the alert mail went out', () => mails().length > mailsBefore, 30000, 200);

    await pageB.click('[data-key="r"]');
    await waitFor('Safety.txt holds h', () => program.file('Safety.txt') === 'h', 5000);
    await pageA.waitForSelector('#banner', { state: 'hidden', timeout: 5000 });
  });

  it('ends the program with q, and the pages say so', async () => {
    await pageA.click('[data-key="q"]');
    await waitFor('the page tells the end', async () => (await pageA.getAttribute('#link', 'data-link')) === 'ended', 15000);
    await waitFor('the program has ended', () => program.exitStatus() !== null, 30000, 200);
    assert.equal(program.exitStatus(), 0);
  });
});

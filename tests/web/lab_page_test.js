// The lab panel of the page in a real browser (Debian's chromium driven by
// playwright-core) against the real program on the wall clock, with a token:
//   a sensor chosen stuck in the panel's list is in force (listed with its
//   time, and its letter in the page's Limit.txt and on disk) and freed the
//   same way; a stalled drive's box; a line the settings would refuse shows
//   its reason on the page and changes nothing; the greedy task started
//   from the panel shows in the lateness table with its work, the
//   elevator's tasks late by about it, and stops again; a second page
//   follows what the first one set.
//
// Usage: EV_E2E_SERVICES=DIR EV_WEB_PORT=PORT EV_PROGRAM=PATH_TO_elevator node --test lab_page_test.js
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');
const { Program, prepareWork, waitFor, gotoWhenServed } = require('./program.js');

const programPath = process.env.EV_PROGRAM;
const port = Number(process.env.EV_WEB_PORT);
const TOKEN = 'a-token-of-the-lab-page-0123456789';
const address = 'http://127.0.0.1:' + port + '/';
const HOG_WORK_MS = 60;

const fileText = (page, name) => page.textContent('[data-file="' + name + '"]');
const faultsShown = (page) => page.$$eval('#lab-faults li[data-fault]', (items) => items.map((item) => item.textContent));
const verdict = async (page) => (await page.isVisible('#lab-verdict'))
  ? { taken: await page.getAttribute('#lab-verdict', 'data-taken'), text: await page.textContent('#lab-verdict') }
  : null;

// The lateness row of a task: [name, runs, median, 90%, most] as shown.
const latenessRow = (page, task) => page.$$eval('#lab-lateness tr[data-task="' + task + '"] td',
  (cells) => cells.map((cell) => cell.textContent));
const milliseconds = (text) => parseFloat(text);

async function openWithToken(browser) {
  const page = await browser.newPage();
  await gotoWhenServed(page, address, 30000);
  await page.fill('#token', TOKEN);
  await page.click('#token-form button[type="submit"]');
  await waitFor('the page is live', async () => (await page.textContent('#link')) === 'live', 10000);
  return page;
}

describe('the lab panel', () => {
  let program;
  let browser;
  let pageA;
  let pageB;

  before(async () => {
    assert.ok(port > 0, 'EV_WEB_PORT names the port');
    const work = prepareWork('lab-page', ['kernel_clock = wall', 'demo = off', 'web_port = ' + port,
      'web_token = ' + TOKEN]);
    program = new Program(programPath, work);
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    pageA = await openWithToken(browser);
    pageB = await openWithToken(browser);
    await waitFor('the elevator is running', () => program.screen().includes('COMMAND>'), 60000);
    await waitFor('page A shows the plant', async () => (await fileText(pageA, 'Limit.txt')) === 'yynnyynn', 10000);
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) program.stop();
  });

  it('sets a stuck sensor from its list, shows it, and frees it', async () => {
    await pageA.selectOption('#lab-sensors select[data-sensor="6"]', 'y');
    const shown = await waitFor('the fault listed', async () => {
      const faults = await faultsShown(pageA);
      return faults.length === 1 ? faults[0] : null;
    }, 10000);
    assert.match(shown, /^sensor 6 stuck at y, since kernel \d+\.\d s$/);
    const taken = await verdict(pageA);
    assert.equal(taken.taken, 'true');
    assert.match(taken.text, /^in force: lab_stuck = 6y \(kernel \d+\.\d s\)$/);
    // At the plant's next step, on disk and on both pages; the other page's
    // list follows.
    await waitFor('Limit.txt on disk', () => program.file('Limit.txt') === 'yynnyyyn', 10000);
    for (const page of [pageA, pageB]) {
      await waitFor('the page shows the stuck letter', async () => (await fileText(page, 'Limit.txt')) === 'yynnyyyn', 5000);
    }
    assert.equal(await pageB.inputValue('#lab-sensors select[data-sensor="6"]'), 'y');

    await pageB.selectOption('#lab-sensors select[data-sensor="6"]', '');
    await waitFor('no fault listed', async () => (await faultsShown(pageA)).length === 0, 10000);
    await waitFor('the plant\'s own letter back', () => program.file('Limit.txt') === 'yynnyynn', 10000);
    // The door-closed sensor cannot even be chosen stuck closed.
    assert.equal(await pageA.$eval('#lab-sensors select[data-sensor="4"] option[value="y"]', (option) => option.disabled), true);
  });

  it('stalls a drive with its box', async () => {
    await pageA.check('#lab-stall-hoist');
    await waitFor('the stall listed', async () => (await faultsShown(pageA)).some((text) => text.startsWith('hoist stalled')), 10000);
    await waitFor('page B ticks it too', () => pageB.isChecked('#lab-stall-hoist'), 5000);
    await pageA.uncheck('#lab-stall-hoist');
    await waitFor('the stall gone', async () => (await faultsShown(pageA)).length === 0, 10000);
  });

  it('shows why a line is refused, and changes nothing', async () => {
    for (const [line, reason] of [
      ['lab_slow = 0', 'lab_slow must be a whole number from 1 to 10'],
      ['lab_stuck = 4y', 'door-closed sensor'],
      ['lab_stuck 3n', 'expected a line of the form key = value'],
      ['<b>lab</b>', 'a lab line starts with lab_'],
    ]) {
      await pageA.fill('#lab-line', line);
      await pageA.press('#lab-line', 'Enter');
      const shown = await waitFor('the refusal of ' + line, async () => {
        const seen = await verdict(pageA);
        return seen && seen.taken === 'false' && seen.text.includes(line) ? seen.text : null;
      }, 10000);
      assert.ok(shown.includes(reason), shown);
    }
    // The page's own verdict stays through the program's next states
    // (they come at least every second, with the door-open stopwatch).
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok((await verdict(pageA)).text.includes('<b>lab</b>'), (await verdict(pageA)).text);
    // Shown as text, never as markup; and nothing is in force.
    assert.equal(await pageA.$$eval('#lab-verdict *', (inside) => inside.length), 0);
    assert.deepEqual(await faultsShown(pageA), []);
    // Typing in the line sent no key to the elevator.
    assert.equal(program.file('Command.txt'), 'N');
  });

  it('starts the greedy task, whose work shows in the lateness table, and stops it', async () => {
    await pageA.fill('#lab-hog-work', String(HOG_WORK_MS));
    await pageA.fill('#lab-hog-period', '250');
    await pageA.click('#lab-hog-start');
    await waitFor('the hog shown', async () => (await pageA.getAttribute('#lab-hog-now', 'data-hog')) === 'greedy', 10000);
    // Its lane fills the table's last seconds; the input task, due every
    // 100 ms, runs late by most of the work at times.
    const rows = await waitFor('lateness of the hog and the input', async () => {
      const hog = await latenessRow(pageA, 50);
      const input = await latenessRow(pageA, 41);
      return hog.length && input.length && Number(hog[1]) >= 10 ? { hog, input } : null;
    }, 20000, 250);
    assert.match(rows.hog[0], /^50 lab hog$/);
    assert.ok(milliseconds(rows.input[4]) >= 0.5 * HOG_WORK_MS, 'the input task at most ' + rows.input[4] + ' late');
    await pageA.click('#lab-hog-stop');
    await waitFor('the hog gone', async () => (await pageA.getAttribute('#lab-hog-now', 'data-hog')) === 'none', 10000);
  });
});

// The class view in a real browser (Debian's chromium driven by
// playwright-core) against twenty real elevators of the end-to-end fleet
// (tests/classview/fleet.py) logging into the e2e fixture's MariaDB:
//   twenty shafts by name, forty fitting a 1280x800 screen, a name with
//   markup shown as text; 's' on one elevator turns that one red, with the
//   time its stop began, within 3 s of its row; a click draws its timeline;
//   an elevator that quits greys out as away; the database stopped says so
//   on the page, and started again the page recovers.
//
// Usage: EV_E2E_SERVICES=DIR EV_CLASSVIEW_PORT=PORT EV_PROGRAM=PATH_TO_elevator node --test class_view_test.js
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { after, before, describe, it } = require('node:test');
const { chromium } = require('playwright-core');

const source = path.resolve(__dirname, '..', '..');
const services = process.env.EV_E2E_SERVICES;
const port = Number(process.env.EV_CLASSVIEW_PORT);
const address = 'http://127.0.0.1:' + port + '/';
const FLEET = 20;
// A name a learner might type to break the page: markup, quotes, an
// ampersand. No '#' (a settings comment) and no '/'.
const MARKUP_NAME = '<img src=x onerror="document.title=\'owned\'"> it\'s & "so"';
const names = [MARKUP_NAME, ...Array.from({ length: FLEET - 1 }, (_, n) => 'class-' + String(n).padStart(2, '0'))];
const STOPPED = 5;   // the elevator given 's'
const QUITTING = 9;  // the elevator given 'q'

// Polls until a probe holds, as the page's tests do.
const { waitFor } = require('../web/program.js');

// A statement as the database's root, on the fixture's socket.
function query(sql) {
  return execFileSync('mariadb', ['--no-defaults', '--socket=' + path.join(services, 'db.sock'), '-uroot', '--batch',
    '--skip-column-names', '--raw', 'ev001', '-e', sql], { encoding: 'latin1' }).split('\n').filter((row) => row)
    .map((row) => row.split('\t'));
}

// scripts/services.sh on the fixture's folder, with its ports: a start
// writes the settings file anew from them.
function servicesScript(command) {
  const conf = fs.readFileSync(path.join(services, 'elevator.conf'), 'utf8');
  const setting = (key) => new RegExp('^' + key + ' = (\\d+)$', 'm').exec(conf)[1];
  execFileSync('bash', [path.join(source, 'scripts', 'services.sh'), command, services],
    { env: { ...process.env, EV_DB_PORT: setting('db_port'), EV_MAIL_PORT: setting('mail_port') }, stdio: 'inherit' });
}

// The fleet helper: one command a line, one answer a line.
class FleetHelper {
  constructor(program, scratch) {
    this.process = spawn('/usr/bin/python3', [path.join(__dirname, 'fleet.py'), program, scratch, JSON.stringify(names)],
      { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1' } });
    this.lines = readline.createInterface({ input: this.process.stdout })[Symbol.asyncIterator]();
  }

  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('the fleet helper ended');
    return value;
  }

  async say(line) {
    this.process.stdin.write(line + '\n');
    return this.next();
  }
}

const states = (page) => page.$$eval('.elevator', (boxes) => boxes.map((box) => [box.dataset.elevator, box.dataset.state]));

describe('the class view', () => {
  let fleet;
  let view;
  let viewOutput = '';
  let browser;
  let page;

  before(async () => {
    assert.ok(port > 0, 'EV_CLASSVIEW_PORT names the port');
    const base = process.env.EV_E2E_SCRATCH || os.tmpdir();
    fs.mkdirSync(base, { recursive: true });
    const scratch = fs.mkdtempSync(path.join(base, 'classview.'));
    query('delete from s_log');
    fleet = new FleetHelper(process.env.EV_PROGRAM, scratch);
    assert.equal(await fleet.next(), 'ready');

    const conf = path.join(scratch, 'view.conf');
    fs.writeFileSync(conf, fs.readFileSync(path.join(services, 'elevator.conf'), 'utf8') + 'view_port = ' + port + '\n',
      { mode: 0o600 });
    view = spawn('/usr/bin/python3', [path.join(source, 'scripts', 'class-view.py'), '--conf', conf],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, PYTHONDONTWRITEBYTECODE: '1' } });
    view.stdout.on('data', (chunk) => { viewOutput += chunk; });
    view.stderr.on('data', (chunk) => { viewOutput += chunk; });
    await waitFor('the view prints its address', () => viewOutput.includes(address), 30000);

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(address);
  });

  after(async () => {
    if (page) process.stderr.write('the page at the end: ' + JSON.stringify(await states(page)) + '\n');
    if (browser) await browser.close();
    if (view) view.kill();
    process.stderr.write('the view said:\n' + viewOutput);
    if (fleet) {
      try {
        const statuses = JSON.parse(await fleet.say('end'));
        assert.deepEqual(statuses, names.map(() => 0), 'every elevator ended with status 0');
      } finally {
        fleet.process.stdin.end();
      }
    }
  });

  it('draws a shaft per elevator, by name, and a name with markup as text', async () => {
    await waitFor('twenty running shafts', async () => {
      const seen = await states(page);
      return seen.length === FLEET && seen.every(([, state]) => state === 'run');
    }, 60000);
    const shown = (await states(page)).map(([name]) => name);
    // latin1_bin orders by byte, as JavaScript orders these ASCII names.
    assert.deepEqual(shown, [...names].sort());

    const markup = await page.$$eval('.elevator', (boxes, name) => boxes.filter((box) => box.dataset.elevator === name)
      .map((box) => box.querySelector('.name').textContent), MARKUP_NAME);
    assert.deepEqual(markup, [MARKUP_NAME], 'the name as its own text');
    assert.equal(await page.$$eval('#shafts img', (images) => images.length), 0, 'no element made of the name');
    assert.notEqual(await page.title(), 'owned');

    // Forty fit: the columns on a 1280 px line times the rows above 800 px.
    const boxes = await page.$$eval('.elevator', (all) => all.map((box) => box.getBoundingClientRect())
      .map((box) => ({ left: box.left, top: box.top, bottom: box.bottom })));
    const columns = new Set(boxes.map((box) => box.left)).size;
    const rowTops = [...new Set(boxes.map((box) => box.top))].sort((a, b) => a - b);
    const pitch = rowTops[1] - rowTops[0];
    const rows = 1 + Math.floor((800 - boxes[0].bottom) / pitch);
    assert.ok(columns * rows >= 40, columns + ' columns and ' + rows + ' rows fit');
  });

  it("turns exactly the elevator given 's' red within 3 s of its row, with the time it stopped", async () => {
    const name = names[STOPPED];
    const newestSafety = () => query("select lg_safety, lg_hms from s_log where lg_elevator = '" + name +
      "' order by id desc limit 1")[0];
    assert.equal(await fleet.say('keys ' + STOPPED + ' s'), 'ok');
    await waitFor('the stop row of ' + name, () => newestSafety()[0] === 's', 15000, 20);
    const rowSeen = Date.now();
    await page.waitForSelector('[data-elevator="' + name + '"][data-state="stop"]', { timeout: 10000 });
    const lag = Date.now() - rowSeen;
    assert.ok(lag <= 3000, 'red ' + lag + ' ms after the row');
    const red = (await states(page)).filter(([, state]) => state === 'stop').map(([shown]) => shown);
    assert.deepEqual(red, [name]);

    // The time of its first 's' row.
    const [[hms]] = query("select lg_hms from s_log where lg_elevator = '" + name + "' and lg_safety = 's' order by id limit 1");
    const clock = hms.padStart(6, '0').replace(/(..)(..)(..)/, '$1:$2:$3');
    const status = await page.textContent('[data-elevator="' + name + '"] .status');
    assert.equal(status, 'stopped ' + clock);
    assert.equal(await page.$eval('[data-elevator="' + name + '"]', (box) => getComputedStyle(box).backgroundColor),
      'rgb(198, 40, 40)');
  });

  it("draws a clicked elevator's timeline", async () => {
    const name = names[STOPPED];
    const answer = page.waitForResponse((response) => response.url().includes('/timeline?'));
    await page.click('[data-elevator="' + name + '"]');
    const response = await answer;
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'image/png');
    await waitFor('the picture drawn', () => page.$eval('#timeline-picture',
      (picture) => picture.complete && picture.naturalWidth > 0), 30000);
    assert.equal(await page.textContent('#timeline-name'), name);
    await page.click('#timeline-close');
  });

  it('greys out an elevator whose newest row is older than 10 s', async () => {
    const name = names[QUITTING];
    assert.equal(await fleet.say('keys ' + QUITTING + ' q'), 'ok');
    const quit = Date.now();
    await page.waitForSelector('[data-elevator="' + name + '"][data-state="away"]', { timeout: 30000 });
    assert.ok(Date.now() - quit >= 8000, 'not away before its rows are 10 s old');
    const away = (await states(page)).filter(([, state]) => state === 'away').map(([shown]) => shown);
    assert.deepEqual(away, [name]);
  });

  it('says when the database is away, and recovers when it returns', async () => {
    servicesScript('db-stop');
    await page.waitForSelector('body[data-database="away"]', { timeout: 20000 });
    assert.match(await page.textContent('#database'), /^database away/);
    servicesScript('db-start');
    await page.waitForSelector('body[data-database="ok"]', { timeout: 30000 });
    assert.equal(await page.textContent('#database'), 'database ok');
    // The loggers store again (after their pause for a server that was
    // away): every elevator still running is back to run.
    await waitFor('the running elevators back', async () => {
      const seen = new Map(await states(page));
      return names.every((name, n) => seen.get(name) === (n === STOPPED ? 'stop' : n === QUITTING ? 'away' : 'run'));
    }, 90000, 250);
  });
});

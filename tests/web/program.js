// Runs the real program for the page's browser tests: a scratch working
// folder with the signal files and the settings of the test servers
// (EV_E2E_SERVICES, started by the e2e fixture), the program in a pane of a
// private tmux server (a real terminal, as a user runs it), and waiting by
// polling with a time-out.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const TMUX = 'tmux';
let serverNumber = 0;
// For short waits without a timer (Atomics.wait on a flag nobody sets).
const pause = new Int32Array(new SharedArrayBuffer(4));

function servicesFolder() {
  const folder = process.env.EV_E2E_SERVICES;
  if (!folder) throw new Error('EV_E2E_SERVICES must name the folder of a running `scripts/services.sh start DIR`');
  return folder;
}

function mails() {
  try {
    return fs.readdirSync(path.join(servicesFolder(), 'mail', 'new')).sort();
  } catch (error) {
    return [];
  }
}

// A working folder: the servers' settings (owner-only: they hold the
// database password) plus `settings`, the basket at the 1st floor with the
// door closed, and the mail body.
function prepareWork(name, settings) {
  const base = process.env.EV_E2E_SCRATCH || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const work = fs.mkdtempSync(path.join(base, name + '.'));
  const conf = fs.readFileSync(path.join(servicesFolder(), 'elevator.conf'), 'utf8');
  fs.writeFileSync(path.join(work, 'elevator.conf'), conf + settings.join('\n') + '\n', { mode: 0o600 });
  fs.writeFileSync(path.join(work, 'Safety.txt'), 'r');
  fs.writeFileSync(path.join(work, 'Limit.txt'), 'yynnyynn');
  fs.writeFileSync(path.join(work, 'EV_Mail.txt'), 'Subject: Elevator: emergency stop\r\n\r\nThe operator stopped the elevator.\r\n');
  return work;
}

class Program {
  constructor(program, work) {
    this.work = work;
    this.server = 'ev-web-' + process.pid + '-' + (++serverNumber);
    this.statusFile = path.join(work, 'exit-status');
    // Every byte the program writes to its terminal, kept: a text that the
    // next picture clears at once is still there.
    this.outputFile = path.join(work, 'terminal-output.raw');
    const command = program + '; echo $? > ' + this.statusFile;
    this.tmux('start-server', ';', 'set-option', '-g', 'remain-on-exit', 'on', ';',
      'new-session', '-d', '-s', 'ev', '-x', '100', '-y', '40', '-c', work, command, ';',
      'pipe-pane', '-o', '-t', 'ev', 'cat >> ' + this.outputFile);
  }

  tmux(...args) {
    return execFileSync(TMUX, ['-L', this.server, '-f', '/dev/null', ...args],
      { encoding: 'utf8', env: { ...process.env, TMUX: '', SHELL: '/bin/sh' } });
  }

  screen() {
    try {
      return this.tmux('capture-pane', '-p', '-t', 'ev', '-S', '-');
    } catch (error) {
      return '';
    }
  }

  // Everything the program wrote to its terminal so far.
  output() {
    try {
      return fs.readFileSync(this.outputFile, 'latin1');
    } catch (error) {
      return '';
    }
  }

  // A file's text; null while it is not there. The program rewrites a file
  // in place (emptied, then written), and none of them is meant to stay
  // empty: a read that comes in between is made again, a few times.
  file(name) {
    for (let tries = 1; ; ++tries) {
      let text;
      try {
        text = fs.readFileSync(path.join(this.work, name), 'latin1');
      } catch (error) {
        return null;
      }
      if (text !== '' || tries >= 50) return text;
      Atomics.wait(pause, 0, 0, 2);
    }
  }

  exitStatus() {
    const text = this.file('exit-status');
    return text === null || text.trim() === '' ? null : Number(text.trim());
  }

  stop() {
    try {
      this.tmux('kill-server');
    } catch (error) {
      // already gone
    }
  }
}

// Polls `probe` (sync or async) until it returns a truthy value; fails
// with `what` and the last value after `timeoutMs`.
async function waitFor(what, probe, timeoutMs, intervalMs = 20) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('not within ' + timeoutMs + ' ms: ' + what + ' (last: ' + JSON.stringify(last) + ')');
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Opens `address` in `page` once the program serves it (it starts a moment
// after its process).
async function gotoWhenServed(page, address, timeoutMs) {
  await waitFor('the page is served at ' + address, async () => {
    try {
      await page.goto(address);
      return true;
    } catch (error) {
      return false;
    }
  }, timeoutMs, 100);
}

module.exports = { Program, prepareWork, waitFor, gotoWhenServed, mails };

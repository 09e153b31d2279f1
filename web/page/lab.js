// The lab panel of the elevator's page: its controls send lab lines over the
// live channel (the settings file's own form, "lab_stuck = 3n"), and it shows
// what the program says is in force, the verdict on the last control, the
// door-open time-out and how late the tasks run. The program judges every
// control; this panel only builds the lines.
'use strict';

const EVLab = (() => {
  const LATENESS_SECONDS = 5;
  const $ = (selector) => document.querySelector(selector);

  // How long the command under way has been: the kernel time at which
  // PermitCommand.txt was first seen away from 'c'.
  let underWaySince = null;
  // The greedy task as the fields last followed it.
  let lastHog = null;
  // The program's last verdict as last drawn: a state that brings the same
  // one again leaves a newer verdict of this page's own in place.
  let lastVerdict = null;

  function ms(seconds) {
    return (seconds * 1000).toFixed(1) + ' ms';
  }

  // The stuck sensors as one lab_stuck line: every select that is not free.
  function stuckLine() {
    const pairs = [];
    for (const select of document.querySelectorAll('#lab-sensors select')) {
      if (select.value) pairs.push(select.dataset.sensor + select.value);
    }
    return 'lab_stuck = ' + pairs.join(' ');
  }

  function stallLine() {
    const drives = [];
    if ($('#lab-stall-hoist').checked) drives.push('hoist');
    if ($('#lab-stall-door').checked) drives.push('door');
    return 'lab_stall = ' + drives.join(' ');
  }

  function hogLine() {
    const sliced = $('#lab-hog-sliced').checked ? ' sliced' : '';
    return 'lab_hog = ' + $('#lab-hog-work').value + ' every ' + $('#lab-hog-period').value + sliced;
  }

  // Wires the controls to `send` (a line to the program).
  function bind(send) {
    for (const select of document.querySelectorAll('#lab-sensors select')) {
      select.addEventListener('change', () => send(stuckLine()));
    }
    $('#lab-stall-hoist').addEventListener('change', () => send(stallLine()));
    $('#lab-stall-door').addEventListener('change', () => send(stallLine()));
    $('#lab-slow-set').addEventListener('click', () => send('lab_slow = ' + $('#lab-slow').value));
    $('#lab-clear').addEventListener('click', () => {
      send('lab_stuck =');
      send('lab_stall =');
      send('lab_slow = 1');
    });
    $('#lab-hog-start').addEventListener('click', () => send(hogLine()));
    $('#lab-hog-stop').addEventListener('click', () => send('lab_hog ='));
    $('#lab-line-form').addEventListener('submit', (event) => {
      event.preventDefault();
      send($('#lab-line').value);
    });
  }

  function showVerdict(control) {
    const verdict = $('#lab-verdict');
    verdict.hidden = !control;
    if (!control) return;
    verdict.dataset.taken = control.taken ? 'true' : 'false';
    const at = control.at !== undefined ? ' (kernel ' + control.at.toFixed(1) + ' s)' : '';
    verdict.textContent = (control.taken ? 'in force: ' : 'refused: ') + control.line +
      (control.taken ? '' : ': ' + control.reason) + at;
  }

  // The controls follow what is in force, as any page may change it, except
  // the one being used.
  function followControls(faults, hog) {
    // The greedy task's fields follow a change of it only, so that a value
    // being typed in for the next start stays.
    const hogNow = JSON.stringify(hog);
    if (hog && hogNow !== lastHog) {
      const fields = [['#lab-hog-work', String(hog.work)], ['#lab-hog-period', String(hog.period)]];
      for (const [selector, value] of fields) {
        if ($(selector) !== document.activeElement) $(selector).value = value;
      }
      if ($('#lab-hog-sliced') !== document.activeElement) $('#lab-hog-sliced').checked = hog.sliced;
    }
    lastHog = hogNow;
    const stuck = {};
    let hoist = false;
    let door = false;
    for (const fault of faults) {
      if (fault.fault < 8) stuck[fault.fault] = fault.name.slice(-1);
      if (fault.fault === 8) hoist = true;
      if (fault.fault === 9) door = true;
    }
    for (const select of document.querySelectorAll('#lab-sensors select')) {
      if (select !== document.activeElement) select.value = stuck[select.dataset.sensor] || '';
    }
    if ($('#lab-stall-hoist') !== document.activeElement) $('#lab-stall-hoist').checked = hoist;
    if ($('#lab-stall-door') !== document.activeElement) $('#lab-stall-door').checked = door;
  }

  function drawFaults(lab) {
    const list = $('#lab-faults');
    list.replaceChildren();
    for (const fault of lab.faults) {
      const item = document.createElement('li');
      item.dataset.fault = String(fault.fault);
      item.textContent = fault.name + ', since kernel ' + fault.since.toFixed(1) + ' s';
      list.append(item);
    }
    if (!lab.faults.length) {
      const item = document.createElement('li');
      item.className = 'none';
      item.textContent = 'none: the plant does what it is told';
      list.append(item);
    }
    const hog = lab.hog;
    $('#lab-hog-now').textContent = hog
      ? 'Greedy task: ' + hog.work + ' ms of work every ' + hog.period + ' ms, ' +
        (hog.sliced ? 'in slices of 1 ms' : 'in one run')
      : 'No greedy task.';
    $('#lab-hog-now').dataset.hog = hog ? (hog.sliced ? 'sliced' : 'greedy') : 'none';
  }

  function drawDoorTimeout(timeout) {
    const line = $('#lab-door-timeout');
    if (!timeout) {
      line.textContent = 'Door-open time-out: the controller has not started.';
      return;
    }
    const running = timeout.permit === 1
      ? 'running: ' + timeout.seconds + ' s since the last drive order, fires after 9'
      : 'waiting: no command has ended with the door open (' + timeout.seconds + ' s since the last drive order)';
    const fired = timeout.firedAt === null ? ''
      : '. Fired last at kernel ' + timeout.firedAt.toFixed(1) + ' s: the controller ordered the door closed';
    line.textContent = 'Door-open time-out ' + running + fired + '.';
    line.dataset.fired = timeout.firedAt === null ? 'false' : 'true';
  }

  function drawUnderWay(state) {
    const files = state.files || {};
    const permit = files['PermitCommand.txt'] && files['PermitCommand.txt'].text;
    const command = files['Command.txt'] && files['Command.txt'].text;
    const busy = permit !== null && permit !== undefined && permit.charAt(0) !== 'c';
    if (!busy) underWaySince = null;
    else if (underWaySince === null) underWaySince = state.kernel;
    $('#lab-under-way').textContent = busy
      ? 'The command ' + (command || '').charAt(0) + ' has been under way for ' +
        (state.kernel - underWaySince).toFixed(1) + ' s.'
      : 'No command under way.';
  }

  // Everything the program says of the lab.
  function draw(state) {
    const lab = state.lab;
    if (!lab) return;
    followControls(lab.faults, lab.hog);
    drawFaults(lab);
    const verdictNow = JSON.stringify(lab.control);
    if (lab.control && verdictNow !== lastVerdict) showVerdict(lab.control);
    lastVerdict = verdictNow;
    drawDoorTimeout(lab.doorTimeout);
    drawUnderWay(state);
  }

  function quantile(sorted, q) {
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  }

  // Each task's lateness over the last few seconds of its runs: how long
  // after it was due each run began.
  function drawLateness(runs, nameOf) {
    const body = $('#lab-lateness tbody');
    const newest = runs.length ? runs[runs.length - 1].start : 0;
    const byTask = new Map();
    for (const run of runs) {
      if (run.start < newest - LATENESS_SECONDS) continue;
      if (!byTask.has(run.task)) byTask.set(run.task, []);
      byTask.get(run.task).push(Math.max(0, run.late));
    }
    body.replaceChildren();
    for (const task of [...byTask.keys()].sort((a, b) => a - b)) {
      const lates = byTask.get(task).sort((a, b) => a - b);
      const row = document.createElement('tr');
      row.dataset.task = String(task);
      const cells = [task + ' ' + nameOf(task), String(lates.length), ms(quantile(lates, 0.5)),
        ms(quantile(lates, 0.9)), ms(lates[lates.length - 1])];
      cells.forEach((text, i) => {
        const cell = document.createElement('td');
        cell.textContent = text;
        if (i >= 2 && parseFloat(text) / 1000 > EVView.LATE_SECONDS) cell.className = 'late';
        row.append(cell);
      });
      body.append(row);
    }
  }

  return { bind, draw, drawLateness, showVerdict, stuckLine };
})();

// The elevator's picture: plain functions that draw a state and a list of
// runs into the page's elements. They know nothing of where the two come
// from (the live channel, or a trace read back), so any page with the same
// elements can draw a moment of the elevator with them.
//
// The two shapes drawn from:
//
// state: {
//   kernel: 12.3,                  kernel seconds of the moment drawn
//   ended: false,                  the program has ended
//   files: {"Limit.txt": {text: "yynnyynn", writer: "plant"}, ...}
//                                  the six signal files as a task last read or
//                                  wrote them (text null: not seen yet) and the
//                                  name of the task that wrote it last ("": none)
//   refused: {key: "h", reason: "A Basket isn't 1st Floor", at: 31.2} or null
//                                  the last key the input task refused, with
//                                  what it printed and when (kernel seconds;
//                                  `at` may be missing)
//   names: {"41": "input", ...}    task names by id
//   race: [3, 0, 12, ...] or null  cells each of the eight runners covered
// }
//
// run: {
//   task: 44, name: "plant", call: "run",
//   due: 12.000, start: 12.001, late: 0.001,   kernel seconds
//   read: ["Limit.txt=yynnyynn", ...],         "File.txt=text" ("File.txt!text":
//   wrote: ["Motor.txt=s", ...],                could not be opened or written)
//   took: ["u"],                               keys taken, one character each
//   said: [...],                               channel 1 texts and notes
//   shown: [...],                              channel 0 texts (a refusal)
//   merged: 1                                  >1: back-to-back runs drawn as one
//                                              span (their lists are left empty)
//   cut: false                                 optional: the lists are not whole
// }
// The lists may be missing; they then count as empty.
//
// What a page calls (EVView.*), on a page with index.html's elements:
//   drawState(state, runs)          the shaft, files, banner, key line, race, clock
//   drawBanner(state)               the stop banner alone
//   drawLanes(svg, runs, state, {until, hidePage})
//                                   the lanes of the 20 s before `until`, with
//                                   the key and stop markers
//   followRunDetail(svg, element)   run details on hover or tap, from what
//                                   drawLanes last drew
//   keyOutcome(run), lastKeyReport(state, runs), meaning(file, text, texts)
//                                   the words, without drawing
'use strict';

const EVView = (() => {
  const LANE_SECONDS = 20;     // kernel seconds the lanes show
  const LATE_SECONDS = 0.010;  // a run that began this much after it was due is late
  const LANE_HEIGHT = 20;
  const LANES_TOP = 14;        // room above the lanes for the stop markers' words
  const LABEL_WIDTH = 110;
  const PAGE_TASK_NAME = 'web page';   // the task that feeds this page
  const SVG = 'http://www.w3.org/2000/svg';
  const SIGNAL_FILES = ['Safety.txt', 'Command.txt', 'PermitCommand.txt', 'PermitTurnOpen.txt', 'Motor.txt', 'Limit.txt'];
  const MENU_KEYS = 'udocyYhHsrq';

  const MEANS = {
    'Safety.txt': { s: 'emergency stop: the plant stands still', h: 'recovery ordered: the next command restarts the motor',
                    Y: 'resuming: the drive restarts the motor', r: 'running normally' },
    'Command.txt': { u: 'UP', d: 'DOWN', o: 'OPEN', c: 'CLOSE', y: '1st floor CALL', Y: '2nd floor CALL',
                     h: '1st floor CLOSE', H: '2nd floor CLOSE', q: 'QUIT', N: 'no command' },
    'PermitCommand.txt': { c: 'commands taken', N: 'a command is under way' },
    'PermitTurnOpen.txt': { o: 'the door may be turned back open', N: 'no turning back' },
    'Motor.txt': { s: 'stop', u: 'up, slow', U: 'up, fast', j: 'up, start', d: 'down, slow', D: 'down, fast',
                   k: 'down, start', o: 'open, slow', O: 'open, fast', h: 'open, start', c: 'close, slow',
                   C: 'close, fast', t: 'close, start' },
  };

  const $ = (selector) => document.querySelector(selector);
  const letter = (text) => (typeof text === 'string' && text.length ? text[0] : '');

  // The files' texts by name from a state's files ({name: {text, writer}}).
  function textsOf(files) {
    const texts = {};
    for (const [name, view] of Object.entries(files || {})) texts[name] = view && view.text;
    return texts;
  }

  // What a file's text means, worded from the whole state (`texts`: every
  // file's text by name): during an emergency stop the input task leaves
  // 'N' in both Command.txt and PermitCommand.txt, and neither means a
  // command is under way then.
  function meaning(file, text, texts) {
    if (text === null || text === undefined) return 'not seen yet';
    if (file === 'Limit.txt') return describeLimit(text);
    if (text === '') return 'empty';
    const words = (MEANS[file] && MEANS[file][text[0]]) || '';
    if (!texts) return words;
    const stopped = letter(texts['Safety.txt']) === 's';
    const command = letter(texts['Command.txt']);
    const permit = letter(texts['PermitCommand.txt']);
    switch (file) {
      case 'Command.txt':
        if (text[0] === 'N') return stopped ? 'no command: the emergency stop ended it' : words;
        if (stopped && words) return words + ', held by the emergency stop';
        return words && permit === 'N' ? words + ', under way' : words;
      case 'PermitCommand.txt':
        if (text[0] !== 'N') return words;
        if (stopped) return 'commands held: emergency stop, RECOVERY (r) first';
        if (command === 'N' || command === '') return 'commands held, none under way';
        return words;
      case 'PermitTurnOpen.txt':
        return stopped && text[0] === 'o' ? words + ', but the plant stands still' : words;
      case 'Motor.txt':
        return stopped && text[0] === 's' ? 'stop (emergency)' : words;
      default:
        return words;
    }
  }

  // The command under way, in a word or two.
  function underWay(texts) {
    if (letter(texts['Safety.txt']) === 's') return 'nothing: emergency stop';
    const command = letter(texts['Command.txt']);
    if (command === 'N' || command === '') return 'nothing';
    return MEANS['Command.txt'][command] || texts['Command.txt'];
  }

  // Where a drive's four sensors from Limit.txt position `first` on place
  // it: 0 at the first end, 1 in its zone, 2 between, 3 in the far end's
  // zone, 4 at the far end (the far end's sensors win, as they are read).
  function placeOn(limit, first) {
    if (limit[first + 3] === 'y') return 4;
    if (limit[first + 2] === 'y') return 3;
    if (limit[first] === 'y') return 0;
    if (limit[first + 1] === 'y') return 1;
    return 2;
  }

  // Where the basket stands: 0 1st-floor landing, 1 1st-floor zone, 2 between,
  // 3 2nd-floor zone, 4 2nd-floor landing.
  const hoistPlace = (limit) => placeOn(limit, 0);

  // How far the door is open: 0 closed, 1 near-closed, 2 between, 3 near-open, 4 open.
  const doorPlace = (limit) => placeOn(limit, 4);

  const PLACES = ['at the 1st floor', 'near the 1st floor', 'between the floors', 'near the 2nd floor', 'at the 2nd floor'];
  const DOORS = ['closed', 'nearly closed', 'half open', 'nearly open', 'open'];

  function describeLimit(text) {
    if (text.length < 8) return 'incomplete';
    return 'basket ' + PLACES[hoistPlace(text)] + ', door ' + DOORS[doorPlace(text)];
  }

  // The last Limit.txt drawn and when: the basket glides as long as the
  // plant took for the step.
  const shaft = { limit: null, at: 0 };

  function drawShaft(limit) {
    if (!limit || limit.length < 8 || limit === shaft.limit) return;
    const now = performance.now();
    const step = shaft.limit === null ? 0 : Math.min(2000, Math.max(100, now - shaft.at));
    shaft.limit = limit;
    shaft.at = now;
    const basket = $('#basket');
    basket.style.transitionDuration = step + 'ms';
    for (const leaf of document.querySelectorAll('.leaf')) leaf.style.transitionDuration = step + 'ms';
    const place = hoistPlace(limit);
    const door = doorPlace(limit);
    // The shaft's inside is 320 px high, the basket 80: four steps of 60.
    basket.style.top = ((4 - place) * 60) + 'px';
    const shift = door * 11;
    $('#leaf-left').style.transform = 'translateX(-' + shift + 'px)';
    $('#leaf-right').style.transform = 'translateX(' + shift + 'px)';
    basket.dataset.place = String(place);
    basket.dataset.door = String(door);
  }

  function drawRace(cells) {
    $('#race-panel').hidden = !cells;
    if (!cells) return;
    const rows = cells.map((covered, i) => ' '.repeat(covered) + '<' + (i + 1) + '>' + ' '.repeat(Math.max(0, 13 - covered)) + '|');
    $('#race').textContent = rows.join('\n');
  }

  // A list entry "File.txt=text" (or "File.txt!text": the access failed)
  // as {file, text, failed}.
  function splitAccess(entry) {
    const match = /^([^=!]*)([=!])([\s\S]*)$/.exec(entry);
    if (!match) return { file: entry, text: '', failed: false };
    return { file: match[1], text: match[3], failed: match[2] === '!' };
  }

  // The console's refusal as the page words it.
  function refusalWords(text) {
    const match = /Basket isn't (1st|2nd) Floor/.exec(text || '');
    return match ? "basket isn't at the " + match[1] + ' floor' : (text || '').trim();
  }

  // What became of the key a run took: null when the run took none, when
  // it is not the input task's (the input task reads PermitCommand.txt
  // before it decides) or when the key was acted on (the run wrote);
  // otherwise {key, verdict: 'refused' or 'ignored', reason, at, task}.
  // The reasons follow the input task's rules from the files as that run
  // read them.
  function keyOutcome(run) {
    const took = run.took || [];
    if (!took.length) return null;
    const read = {};
    for (const entry of run.read || []) {
      const access = splitAccess(entry);
      read[access.file] = access;
    }
    if (!read['PermitCommand.txt'] && !read['Safety.txt']) return null;
    if ((run.wrote || []).length) return null;
    const key = took[took.length - 1];
    const report = (verdict, reason) => ({ key, verdict, reason, at: run.start, task: run.task });
    if ((run.shown || []).length) return report('refused', refusalWords(run.shown[run.shown.length - 1]));
    for (const file of ['Safety.txt', 'PermitCommand.txt', 'PermitTurnOpen.txt', 'Motor.txt']) {
      if (!read[file]) return report('ignored', file + ' was not read');
      if (read[file].failed) return report('ignored', file + ' could not be read');
    }
    if (!MENU_KEYS.includes(key)) return report('ignored', 'not a key of the menu');
    const text = (file) => (read[file] ? read[file].text : '');
    const permit = letter(text('PermitCommand.txt'));
    if (permit === 'c') return report('ignored', 'nothing to do');
    if (letter(text('Safety.txt')) === 's') return report('ignored', 'emergency stop: RECOVERY (r) first');
    const limit = text('Limit.txt');
    if (letter(text('PermitTurnOpen.txt')) === 'o') {
      if (limit[0] === 'y' && limit[7] !== 'y') return report('ignored', 'the door is closing at the 1st floor: only d, o and y open it again');
      if (limit[3] === 'y' && limit[7] !== 'y') return report('ignored', 'the door is closing at the 2nd floor: only u, o and Y open it again');
    }
    return report('ignored', 'a command is under way');
  }

  // The newest key that was refused or ignored: from the runs, or the
  // state's refusal when it is newer (its run may have left the runs).
  function lastKeyReport(state, runs) {
    let newest = null;
    for (const run of runs) {
      const outcome = keyOutcome(run);
      if (outcome && (!newest || outcome.at >= newest.at)) newest = outcome;
    }
    const refused = state.refused;
    if (refused && (!newest || (refused.at !== undefined && refused.at > newest.at + 0.0005))) {
      return { key: refused.key, verdict: 'refused', reason: refusalWords(refused.reason), at: refused.at };
    }
    return newest;
  }

  function drawKeyReport(report) {
    $('#refused').hidden = !report;
    if (!report) return;
    $('#refused').dataset.verdict = report.verdict;
    $('#refused-key').textContent = report.key;
    $('#refused-verdict').textContent = report.verdict;
    $('#refused-reason').textContent = report.reason;
    $('#refused-at').textContent = report.at !== undefined ? '(kernel ' + report.at.toFixed(1) + ' s)' : '';
  }

  // The emergency banner alone, so that a page whose picture is held still
  // shows a stop.
  function drawBanner(state) {
    const safety = state.files && state.files['Safety.txt'];
    $('#banner').hidden = letter(safety && safety.text) !== 's';
  }

  // Everything but the lanes: the shaft, the files, the command and the
  // motor, the banner, the refused or ignored key, the race and the clock.
  function drawState(state, runs) {
    const files = state.files || {};
    const texts = textsOf(files);
    for (const [file, view] of Object.entries(files)) {
      const cell = document.querySelector('[data-file="' + file + '"]');
      if (!cell) continue;
      cell.textContent = view.text === null ? '' : view.text;
      document.querySelector('[data-writer="' + file + '"]').textContent = view.writer;
      document.querySelector('[data-means="' + file + '"]').textContent = meaning(file, view.text, texts);
    }
    drawBanner(state);
    $('#command').textContent = underWay(texts);
    $('#motor').textContent = meaning('Motor.txt', texts['Motor.txt'] || '', texts) || texts['Motor.txt'] || '';
    drawShaft(texts['Limit.txt'] || '');
    drawKeyReport(lastKeyReport(state, runs || []));
    drawRace(state.race);
    $('#clock').textContent = 'kernel ' + (state.kernel || 0).toFixed(1) + ' s';
  }

  function svg(name, attributes) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    return element;
  }

  const taskName = (state, task) => (state.names && state.names[task]) || '';

  // One lane per task that ran in the window ending at `options.until`
  // (kernel seconds; the state's time or the newest run when left out), the
  // newest run at the right; the lane of the page's own task is left out
  // with `options.hidePage`. A key is marked on the lane of the task that
  // took it, a stop (a run that wrote 's' to Safety.txt) across all lanes.
  // The runs drawn are kept on the element for the run details.
  function drawLanes(lanes, runs, state, options = {}) {
    // A bare number is the end of the window.
    if (typeof options === 'number') options = { until: options };
    const width = lanes.clientWidth || 800;
    const newest = options.until !== undefined ? options.until
      : Math.max(state.kernel || 0, runs.length ? runs[runs.length - 1].start : 0);
    const from = newest - LANE_SECONDS;
    const scale = (width - LABEL_WIDTH) / LANE_SECONDS;
    const shown = runs.filter((run) => run.start >= from && run.start <= newest
      && !(options.hidePage && taskName(state, run.task) === PAGE_TASK_NAME));
    const tasks = [...new Set(shown.map((run) => run.task))].sort((a, b) => a - b);
    const height = LANES_TOP + Math.max(1, tasks.length) * LANE_HEIGHT + 4;
    lanes.setAttribute('height', String(height));
    lanes.replaceChildren();
    lanes.evDrawn = { runs: shown, state };
    const groups = {};
    const top = (row) => LANES_TOP + row * LANE_HEIGHT;
    tasks.forEach((task, row) => {
      const group = svg('g', { 'data-task': String(task) });
      const label = svg('text', { x: 2, y: top(row) + 14 });
      label.textContent = task + ' ' + taskName(state, task);
      group.appendChild(label);
      lanes.appendChild(group);
      groups[task] = group;
    });
    const marks = svg('g', { class: 'marks' });
    shown.forEach((run, index) => {
      const row = tasks.indexOf(run.task);
      const late = run.start - run.due > LATE_SECONDS;
      const x = LABEL_WIDTH + (run.start - from) * scale;
      const merged = run.merged || 1;
      const rect = svg('rect', {
        x: x.toFixed(1), y: top(row) + 4, width: Math.max(2, merged > 1 ? merged * 0.001 * scale : 2),
        height: LANE_HEIGHT - 8, class: late ? 'run late' : 'run', 'data-start': run.start.toFixed(4),
        'data-index': String(index),
      });
      groups[run.task].appendChild(rect);
      for (const key of run.took || []) {
        const outcome = keyOutcome(run);
        const mark = svg('g', {
          class: 'key-mark' + (outcome ? ' ' + outcome.verdict : ''), 'data-key': key, 'data-task': String(run.task),
          'data-index': String(index),
          'data-start': run.start.toFixed(4),
        });
        const title = svg('title', {});
        title.textContent = key + ' taken by ' + (taskName(state, run.task) || 'task ' + run.task)
          + (outcome ? ', ' + outcome.verdict + ': ' + outcome.reason : '');
        const box = svg('rect', { x: (x + 3).toFixed(1), y: top(row) + 2, width: 12, height: LANE_HEIGHT - 4, rx: 3 });
        const text = svg('text', { x: (x + 9).toFixed(1), y: top(row) + 14, 'text-anchor': 'middle' });
        text.textContent = key;
        mark.append(title, box, text);
        marks.appendChild(mark);
      }
      if ((run.wrote || []).some((entry) => entry === 'Safety.txt=s')) {
        const mark = svg('g', { class: 'stop-mark', 'data-start': run.start.toFixed(4) });
        const title = svg('title', {});
        title.textContent = 'emergency stop, ordered by ' + (taskName(state, run.task) || 'task ' + run.task);
        const line = svg('line', { x1: x.toFixed(1), x2: x.toFixed(1), y1: 2, y2: height - 2 });
        const word = svg('text', { x: (x + 3).toFixed(1), y: 11 });
        word.textContent = 'STOP';
        mark.append(title, line, word);
        marks.appendChild(mark);
      }
    });
    lanes.appendChild(marks);
  }

  const ms = (seconds) => (seconds * 1000).toFixed(1) + ' ms';

  // A run told in lines: [[label, text], ...].
  function describeRun(run, state) {
    const name = taskName(state, run.task) || 'task ' + run.task;
    const lines = [['task', run.task + ' ' + name]];
    const late = run.start - run.due;
    if ((run.merged || 1) > 1) {
      lines.push(['runs', run.merged + ' back to back from ' + run.start.toFixed(3) + ' s, on every pass; nothing to see in them']);
      return lines;
    }
    lines.push(['began', run.start.toFixed(3) + ' s, due ' + run.due.toFixed(3) + ' s']);
    lines.push(['lateness', late > LATE_SECONDS ? ms(late) + ' late' : ms(Math.max(0, late)) + ', on time']);
    const list = (entries) => (entries && entries.length ? entries.join('  ') : '-');
    lines.push(['read', list(run.read)], ['wrote', list(run.wrote)], ['took', list(run.took)],
      ['said', list((run.said || []).map((text) => text.trim()))], ['shown', list((run.shown || []).map((text) => text.trim()))]);
    const outcome = keyOutcome(run);
    if (outcome) lines.push(['key', outcome.key + ' ' + outcome.verdict + ': ' + outcome.reason]);
    if (run.cut) lines.push(['note', 'the lists were too long to send whole: the rest is left out']);
    return lines;
  }

  function drawRunDetail(element, run, state) {
    element.replaceChildren();
    for (const [label, text] of describeRun(run, state)) {
      const term = document.createElement('dt');
      term.textContent = label;
      const value = document.createElement('dd');
      value.textContent = text;
      value.dataset.line = label;
      element.append(term, value);
    }
    element.hidden = false;
  }

  // Shows the details of the run under the pointer in `detail`, or of the
  // run tapped (it stays until the next tap elsewhere); the lanes' runs as
  // drawLanes last drew them.
  function followRunDetail(lanes, detail) {
    let pinned = false;
    const runAt = (target) => {
      const mark = target.closest && target.closest('[data-index]');
      const drawn = lanes.evDrawn;
      if (!mark || !drawn) return null;
      return drawn.runs[Number(mark.dataset.index)] || null;
    };
    const show = (event) => {
      const run = runAt(event.target);
      if (!run) return false;
      drawRunDetail(detail, run, lanes.evDrawn.state);
      // Beside the pointer, inside the element the detail is placed in.
      const box = (detail.offsetParent || lanes).getBoundingClientRect();
      detail.style.left = Math.min(Math.max(0, event.clientX - box.left + 12), Math.max(0, box.width - detail.offsetWidth)) + 'px';
      detail.style.top = (event.clientY - box.top + 16) + 'px';
      return true;
    };
    lanes.addEventListener('pointerover', (event) => {
      if (!pinned) show(event);
    });
    lanes.addEventListener('pointerleave', () => {
      if (!pinned) detail.hidden = true;
    });
    lanes.addEventListener('click', (event) => {
      pinned = show(event);
      if (!pinned) detail.hidden = true;
    });
  }

  return {
    LANE_SECONDS, LATE_SECONDS, PAGE_TASK_NAME, SIGNAL_FILES, meaning, underWay, describeLimit, keyOutcome,
    lastKeyReport, describeRun, drawState, drawBanner, drawLanes, followRunDetail,
  };
})();

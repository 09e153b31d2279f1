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
//   refused: {key: "h", reason: "A Basket isn't 1st Floor"} or null
//                                  the last key the input task refused, with
//                                  what it printed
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
// }
// The lists may be missing; they then count as empty.
'use strict';

const EVView = (() => {
  const LANE_SECONDS = 20;     // kernel seconds the lanes show
  const LATE_SECONDS = 0.010;  // a run that began this much after it was due is late
  const LANE_HEIGHT = 18;
  const LABEL_WIDTH = 110;
  const SVG = 'http://www.w3.org/2000/svg';

  const MEANS = {
    'Safety.txt': { s: 'emergency stop', h: 'recovery ordered', Y: 'resuming', r: 'running normally' },
    'Command.txt': { u: 'UP', d: 'DOWN', o: 'OPEN', c: 'CLOSE', y: '1st floor CALL', Y: '2nd floor CALL',
                     h: '1st floor CLOSE', H: '2nd floor CLOSE', q: 'QUIT', N: 'no command' },
    'PermitCommand.txt': { c: 'commands taken', N: 'a command is under way' },
    'PermitTurnOpen.txt': { o: 'the door may be turned back open', N: 'no turning back' },
    'Motor.txt': { s: 'stop', u: 'up, slow', U: 'up, fast', j: 'up, start', d: 'down, slow', D: 'down, fast',
                   k: 'down, start', o: 'open, slow', O: 'open, fast', h: 'open, start', c: 'close, slow',
                   C: 'close, fast', t: 'close, start' },
  };

  const $ = (selector) => document.querySelector(selector);

  function meaning(file, text) {
    if (text === null || text === undefined) return 'not seen yet';
    if (file === 'Limit.txt') return describeLimit(text);
    if (text === '') return 'empty';
    return (MEANS[file] && MEANS[file][text[0]]) || '';
  }

  // Where the basket stands: 0 1st-floor landing, 1 1st-floor zone, 2 between,
  // 3 2nd-floor zone, 4 2nd-floor landing.
  function hoistPlace(limit) {
    if (limit[3] === 'y') return 4;
    if (limit[2] === 'y') return 3;
    if (limit[0] === 'y') return 0;
    if (limit[1] === 'y') return 1;
    return 2;
  }

  // How far the door is open: 0 closed, 1 near-closed, 2 between, 3 near-open, 4 open.
  function doorPlace(limit) {
    if (limit[7] === 'y') return 4;
    if (limit[6] === 'y') return 3;
    if (limit[4] === 'y') return 0;
    if (limit[5] === 'y') return 1;
    return 2;
  }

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

  // Everything but the lanes: the shaft, the files, the command and the
  // motor, the banner, the refused key, the race and the clock.
  function drawState(state) {
    const files = state.files || {};
    for (const [file, view] of Object.entries(files)) {
      const cell = document.querySelector('[data-file="' + file + '"]');
      if (!cell) continue;
      cell.textContent = view.text === null ? '' : view.text;
      document.querySelector('[data-writer="' + file + '"]').textContent = view.writer;
      document.querySelector('[data-means="' + file + '"]').textContent = meaning(file, view.text);
    }
    const text = (file) => (files[file] && files[file].text) || '';
    $('#banner').hidden = text('Safety.txt')[0] !== 's';
    $('#command').textContent = meaning('Command.txt', text('Command.txt')) || text('Command.txt');
    $('#motor').textContent = meaning('Motor.txt', text('Motor.txt')) || text('Motor.txt');
    drawShaft(text('Limit.txt'));
    if (state.refused) {
      $('#refused').hidden = false;
      $('#refused-key').textContent = state.refused.key;
      $('#refused-reason').textContent = state.refused.reason;
    }
    drawRace(state.race);
    $('#clock').textContent = 'kernel ' + (state.kernel || 0).toFixed(1) + ' s';
  }

  function svg(name, attributes) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    return element;
  }

  // One lane per task that ran in the window ending at `until` (kernel
  // seconds; the state's time or the newest run when left out), the newest
  // run at the right.
  function drawLanes(lanes, runs, state, until) {
    const width = lanes.clientWidth || 800;
    const newest = until !== undefined ? until
      : Math.max(state.kernel || 0, runs.length ? runs[runs.length - 1].start : 0);
    const from = newest - LANE_SECONDS;
    const scale = (width - LABEL_WIDTH) / LANE_SECONDS;
    const shown = runs.filter((run) => run.start >= from && run.start <= newest);
    const tasks = [...new Set(shown.map((run) => run.task))].sort((a, b) => a - b);
    lanes.setAttribute('height', String(Math.max(1, tasks.length) * LANE_HEIGHT + 4));
    lanes.replaceChildren();
    const groups = {};
    tasks.forEach((task, row) => {
      const group = svg('g', { 'data-task': String(task) });
      const label = svg('text', { x: 2, y: row * LANE_HEIGHT + 13 });
      label.textContent = task + ' ' + ((state.names && state.names[task]) || '');
      group.appendChild(label);
      lanes.appendChild(group);
      groups[task] = group;
    });
    for (const run of shown) {
      const row = tasks.indexOf(run.task);
      const late = run.start - run.due > LATE_SECONDS;
      const x = LABEL_WIDTH + (run.start - from) * scale;
      const merged = run.merged || 1;
      const rect = svg('rect', {
        x: x.toFixed(1), y: row * LANE_HEIGHT + 3, width: Math.max(2, merged > 1 ? merged * 0.001 * scale : 2),
        height: LANE_HEIGHT - 6, class: late ? 'run late' : 'run', 'data-start': run.start.toFixed(4),
      });
      groups[run.task].appendChild(rect);
    }
  }

  return { LANE_SECONDS, LATE_SECONDS, meaning, describeLimit, drawState, drawLanes };
})();

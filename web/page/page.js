// The elevator's page: draws what the program sends over /live and sends
// the operator's keys back. Everything it shows comes from the program; it
// decides nothing about the elevator itself.
'use strict';

const LANE_SECONDS = 20;     // kernel seconds the lanes show
const LATE_SECONDS = 0.010;  // a run that began this much after it was due is late
const LANE_HEIGHT = 18;
const LABEL_WIDTH = 110;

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

const state = { files: {}, names: {}, kernel: 0 };
const runs = [];   // [task, due, start, merged], oldest first
let socket = null;
let ended = false;
let lastLimit = null;
let lastLimitAt = 0;
let lanesDirty = false;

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

function drawShaft(limit) {
  if (!limit || limit.length < 8) return;
  const now = performance.now();
  if (limit !== lastLimit) {
    // Move as long as the plant takes for a step, so that the basket glides
    // from one step to the next instead of jumping.
    const step = lastLimit === null ? 0 : Math.min(2000, Math.max(100, now - lastLimitAt));
    lastLimit = limit;
    lastLimitAt = now;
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
}

function showState(next) {
  Object.assign(state, next);
  for (const [file, view] of Object.entries(next.files)) {
    const cell = document.querySelector('[data-file="' + file + '"]');
    if (!cell) continue;
    cell.textContent = view.text === null ? '' : view.text;
    document.querySelector('[data-writer="' + file + '"]').textContent = view.writer;
    document.querySelector('[data-means="' + file + '"]').textContent = meaning(file, view.text);
  }
  const text = (file) => (next.files[file] && next.files[file].text) || '';
  $('#banner').hidden = text('Safety.txt')[0] !== 's';
  $('#command').textContent = meaning('Command.txt', text('Command.txt')) || text('Command.txt');
  $('#motor').textContent = meaning('Motor.txt', text('Motor.txt')) || text('Motor.txt');
  drawShaft(text('Limit.txt'));
  if (next.refused) {
    $('#refused').hidden = false;
    $('#refused-key').textContent = next.refused.key;
    $('#refused-reason').textContent = next.refused.reason;
  }
  drawRace(next.race);
  $('#clock').textContent = 'kernel ' + next.kernel.toFixed(1) + ' s';
  if (next.ended) {
    ended = true;
    setLink('ended', 'the elevator has ended');
  }
}

function drawRace(cells) {
  $('#race-panel').hidden = !cells;
  if (!cells) return;
  const rows = cells.map((covered, i) => ' '.repeat(covered) + '<' + (i + 1) + '>' + ' '.repeat(Math.max(0, 13 - covered)) + '|');
  $('#race').textContent = rows.join('\n');
}

function addRuns(list) {
  for (const run of list) runs.push(run);
  const newest = runs.length ? runs[runs.length - 1][2] : 0;
  let drop = 0;
  while (drop < runs.length && runs[drop][2] < newest - LANE_SECONDS) drop++;
  if (drop) runs.splice(0, drop);
  lanesDirty = true;
}

const SVG = 'http://www.w3.org/2000/svg';

function svg(name, attributes) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  return element;
}

// One lane per task that ran in the window, the newest run at the right.
function drawLanes() {
  if (!lanesDirty) return;
  lanesDirty = false;
  const lanes = $('#lanes');
  const width = lanes.clientWidth || 800;
  const newest = Math.max(state.kernel || 0, runs.length ? runs[runs.length - 1][2] : 0);
  const from = newest - LANE_SECONDS;
  const scale = (width - LABEL_WIDTH) / LANE_SECONDS;
  const tasks = [...new Set(runs.map((run) => run[0]))].sort((a, b) => a - b);
  lanes.setAttribute('height', String(Math.max(1, tasks.length) * LANE_HEIGHT + 4));
  lanes.replaceChildren();
  tasks.forEach((task, row) => {
    const group = svg('g', { 'data-task': String(task) });
    const label = svg('text', { x: 2, y: row * LANE_HEIGHT + 13 });
    label.textContent = task + ' ' + (state.names[task] || '');
    group.appendChild(label);
    lanes.appendChild(group);
  });
  const groups = {};
  for (const group of lanes.querySelectorAll('g')) groups[group.dataset.task] = group;
  for (const [task, due, start, merged] of runs) {
    const row = tasks.indexOf(task);
    const late = start - due > LATE_SECONDS;
    const x = LABEL_WIDTH + (start - from) * scale;
    const rect = svg('rect', {
      x: x.toFixed(1), y: row * LANE_HEIGHT + 3, width: Math.max(2, merged > 1 ? merged * 0.001 * scale : 2),
      height: LANE_HEIGHT - 6, class: late ? 'run late' : 'run', 'data-start': start.toFixed(4),
    });
    groups[task].appendChild(rect);
  }
}

function setLink(name, text) {
  const link = $('#link');
  link.dataset.link = name;
  link.textContent = text;
}

function sendKey(key) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(key);
}

function liveAddress() {
  const token = sessionStorage.getItem('ev-token');
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  return 'ws://' + location.host + '/live' + query;
}

function askToken(note) {
  $('#token-form').hidden = false;
  $('#token-note').textContent = note || '';
  $('#token').focus();
}

function connect() {
  if (document.body.dataset.tokenRequired === 'yes' && !sessionStorage.getItem('ev-token')) {
    askToken();
    return;
  }
  setLink('connecting', 'connecting');
  let opened = false;
  socket = new WebSocket(liveAddress());
  socket.onopen = () => {
    opened = true;
    setLink('live', 'live');
  };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.state) showState(message.state);
    if (message.runs && message.runs.length) addRuns(message.runs);
  };
  socket.onclose = () => {
    socket = null;
    if (ended) return;
    if (!opened && document.body.dataset.tokenRequired === 'yes') {
      sessionStorage.removeItem('ev-token');
      askToken('refused: check the token');
      return;
    }
    setLink('connecting', 'connection lost, trying again');
    setTimeout(connect, 1000);
  };
}

document.addEventListener('click', (event) => {
  const button = event.target.closest('[data-key]');
  if (button) sendKey(button.dataset.key);
});

document.addEventListener('keydown', (event) => {
  if (event.target.closest('input')) return;
  if (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
    sendKey(event.key);
    event.preventDefault();
  }
});

$('#token-form').addEventListener('submit', (event) => {
  event.preventDefault();
  sessionStorage.setItem('ev-token', $('#token').value);
  $('#token-form').hidden = true;
  connect();
});

// A quiet channel is kept open by the program's pings; the lanes are
// redrawn a few times a second at most.
setInterval(drawLanes, 250);
connect();

// The elevator's live page: keeps the channel to the program (/live), hands
// what comes over it to the picture (view.js), and sends the operator's keys
// back. Everything it shows comes from the program; it decides nothing about
// the elevator itself.
'use strict';

const state = { files: {}, names: {}, kernel: 0 };
const runs = [];   // oldest first, in the view's run shape (view.js)
let socket = null;
let ended = false;
let lanesDirty = false;
// A held picture: what comes in is kept, and drawn when the picture goes on.
let paused = false;

const $ = (selector) => document.querySelector(selector);

// A run as the channel sends it: [task, due, start, merged] and, when the
// run had anything in them, its lists {read, wrote, took, said, shown}
// (with cut: true when they were too long to send whole).
function runFromChannel(entry) {
  const [task, due, start, merged, details] = entry;
  const lists = details || {};
  return {
    task, name: state.names[task] || '', call: 'run', due, start, late: start - due,
    read: lists.read || [], wrote: lists.wrote || [], took: lists.took || [], said: lists.said || [],
    shown: lists.shown || [], merged, cut: lists.cut === true,
  };
}

function showState(next) {
  Object.assign(state, next);
  // A stop is shown even on a held picture.
  if (paused) EVView.drawBanner(state);
  else EVView.drawState(state, runs);
  EVLab.draw(state);
  if (next.ended) {
    ended = true;
    setLink('ended', 'the elevator has ended');
  }
}

function addRuns(list) {
  for (const entry of list) runs.push(runFromChannel(entry));
  const newest = runs.length ? runs[runs.length - 1].start : 0;
  let drop = 0;
  while (drop < runs.length && runs[drop].start < newest - EVView.LANE_SECONDS) drop++;
  if (drop) runs.splice(0, drop);
  lanesDirty = true;
}

function drawLanes() {
  if (!lanesDirty || paused) return;
  lanesDirty = false;
  EVView.drawState(state, runs);
  EVView.drawLanes($('#lanes'), runs, state, { hidePage: $('#hide-page').checked });
  EVLab.drawLateness(runs, (task) => state.names[task] || '');
}

function setPaused(on) {
  paused = on;
  const button = $('#pause');
  button.textContent = on ? 'Resume the picture' : 'Hold the picture';
  button.setAttribute('aria-pressed', on ? 'true' : 'false');
  $('#held').hidden = !on;
  if (!on) {
    lanesDirty = true;
    drawLanes();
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

// A lab line; without the channel it is refused here, as the program would
// never see it.
function sendLabLine(line) {
  // The program takes nothing else as a lab line (and ignores it unsaid).
  if (!/^lab_[ -~]*$/.test(line)) {
    EVLab.showVerdict({ line, taken: false, reason: 'a lab line starts with lab_ and holds printable characters only' });
  } else if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(line);
  } else {
    EVLab.showVerdict({ line, taken: false, reason: 'the page is not connected' });
  }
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
    if (message.control) EVLab.showVerdict(message.control);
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
  // Typing the token or a lab line, or choosing in a list, is not driving
  // the elevator.
  if (event.target.closest('input:not([type="checkbox"]), select')) return;
  if (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
    sendKey(event.key);
    event.preventDefault();
  }
});

$('#pause').addEventListener('click', () => setPaused(!paused));
$('#hide-page').addEventListener('change', () => {
  lanesDirty = true;
  drawLanes();
});
EVView.followRunDetail($('#lanes'), $('#run-detail'));
EVLab.bind(sendLabLine);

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

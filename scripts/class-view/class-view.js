// The class view's page: one shaft per elevator from the view's live
// channel, and a click for the elevator's timeline. Every name is set as
// text, never as markup: a name may hold anything a learner typed.
'use strict';

const $ = (selector) => document.querySelector(selector);
const tokenRequired = document.body.dataset.tokenRequired === 'yes';
let channel = null;

function tokenQuery(separator) {
  const token = sessionStorage.getItem('class-view-token');
  return token ? separator + 'token=' + encodeURIComponent(token) : '';
}

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

// A shaft's parts, made once per elevator and updated in place.
function newShaft(name) {
  const box = element('div', 'elevator');
  box.dataset.elevator = name;
  box.title = name;
  box.append(element('div', 'name', name));
  const shaft = element('div', 'shaft');
  const basket = element('div', 'basket');
  basket.append(element('div', 'door'));
  shaft.append(basket);
  box.append(shaft, element('div', 'line command'), element('div', 'line status'));
  box.addEventListener('click', () => openTimeline(name));
  return box;
}

function drawShaft(box, elevator) {
  box.dataset.state = elevator.state;
  // Four sensor steps from the 1st floor to the 2nd; the basket is 28 % of
  // the shaft, so it travels the other 72.
  const step = elevator.basket === null ? 0 : elevator.basket;
  const basket = box.querySelector('.basket');
  basket.style.bottom = (step * 18) + '%';
  basket.style.opacity = elevator.basket === null ? '0.4' : '1';
  const door = elevator.door === null ? 0 : elevator.door;
  box.querySelector('.door').style.width = (door * 20) + '%';
  const command = elevator.command_words ? elevator.command + ' ' + elevator.command_words : 'no command';
  box.querySelector('.command').textContent = command;
  let status;
  if (elevator.state === 'stop') status = 'stopped ' + (elevator.stopped || '');
  else if (elevator.state === 'away') status = 'away since ' + (elevator.time || '?').slice(11);
  else status = 'motor ' + elevator.motor;
  box.querySelector('.status').textContent = status;
}

function draw(message) {
  document.body.dataset.database = message.database;
  const said = { ok: 'database ok', away: 'database away: ' + (message.problem || ''),
    refused: 'refused: ' + (message.problem || ''), starting: 'connecting' };
  $('#database').textContent = said[message.database] || message.database;
  $('#clock').textContent = message.now || '';
  const shafts = $('#shafts');
  const boxes = new Map([...shafts.children].map((box) => [box.dataset.elevator, box]));
  const order = [];
  for (const elevator of message.elevators) {
    const box = boxes.get(elevator.name) || newShaft(elevator.name);
    boxes.delete(elevator.name);
    drawShaft(box, elevator);
    order.push(box);
  }
  for (const gone of boxes.values()) gone.remove();
  // In the view's order (by name); moved only when it changed.
  order.forEach((box, index) => {
    if (shafts.children[index] !== box) shafts.insertBefore(box, shafts.children[index] || null);
  });
}

function connect() {
  if (tokenRequired && !sessionStorage.getItem('class-view-token')) {
    askToken();
    return;
  }
  let opened = false;
  channel = new WebSocket('ws://' + location.host + '/live' + tokenQuery('?'));
  channel.onopen = () => { opened = true; };
  channel.onmessage = (event) => draw(JSON.parse(event.data));
  channel.onclose = () => {
    if (!opened && tokenRequired) {
      sessionStorage.removeItem('class-view-token');
      askToken('refused: check the token');
      return;
    }
    document.body.dataset.database = 'away';
    $('#database').textContent = 'the view does not answer';
    setTimeout(connect, 1000);
  };
}

function askToken(note) {
  $('#token-form').hidden = false;
  $('#token-note').textContent = note || '';
  $('#token').focus();
}

$('#token-form').addEventListener('submit', (event) => {
  event.preventDefault();
  sessionStorage.setItem('class-view-token', $('#token').value);
  $('#token-form').hidden = true;
  connect();
});

function openTimeline(name) {
  $('#timeline-name').textContent = name;
  $('#timeline-note').textContent = 'drawing the last 5 minutes\u2026';
  const picture = $('#timeline-picture');
  picture.alt = 'timeline of ' + name;
  picture.onload = () => { $('#timeline-note').textContent = ''; };
  picture.onerror = () => { $('#timeline-note').textContent = 'no timeline (no rows, or the database away)'; };
  picture.src = '/timeline?elevator=' + encodeURIComponent(name) + '&minutes=5' + tokenQuery('&');
  $('#timeline').hidden = false;
}

$('#timeline-close').addEventListener('click', () => { $('#timeline').hidden = true; });
$('#timeline').addEventListener('click', (event) => {
  if (event.target === $('#timeline')) $('#timeline').hidden = true;
});

connect();

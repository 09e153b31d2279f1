// The replay's reading of a trace (web/page/replay.js, its part that runs
// under node): which events a file that was cut keeps, and how the files,
// their writers and the order of the calls are rebuilt from small traces
// made for each rule.
//
// Usage: node --test replay_index_test.js
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const path = require('node:path');
const Replay = require(path.resolve(__dirname, '..', '..', 'web', 'page', 'replay.js'));

const head = [
  '{"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"elevator"}}',
  '{"name":"process_labels","ph":"M","pid":1,"tid":0,"args":{"labels":"started 2026-12-17 00:25:45.588"}}',
  '{"name":"thread_name","ph":"M","pid":1,"tid":41,"args":{"name":"input"}}',
  '{"name":"thread_name","ph":"M","pid":1,"tid":42,"args":{"name":"controller"}}',
  '{"name":"thread_name","ph":"M","pid":1,"tid":44,"args":{"name":"plant"}}',
];

// A call event as the program writes it (ts and dur: wall-clock µs).
function call(tid, name, start, fields = {}) {
  const args = {
    call: 'run', pass: 1, runs: 1, depth: 0, due: start, start, late_us: 0, wall_us: start * 1e6, wall_dur_us: 1,
    read: [], wrote: [], took: [], said: [], shown: [], ...fields,
  };
  return JSON.stringify({ name, cat: args.call, ph: 'X', pid: 1, tid, ts: start * 1e6, dur: 1, args });
}

const file = (lines) => '[\n' + lines.join(',\n');
const closed = (lines) => file(lines) + '\n]\n';

describe('reading a trace file', () => {
  const events = [...head, call(44, 'plant', 1, { wrote: ['Limit.txt=nynnyynn'] }), call(44, 'plant', 3, { wrote: ['Limit.txt=nnnnyynn'] })];
  const text = file(events);
  const lastLine = text.lastIndexOf('\n') + 1;
  const cases = [
    ['closed by the program', closed(events), events.length, true, false],
    ['still being written: no "]"', text, events.length, false, false],
    ['still being written: ends after a separator', text + ',\n', events.length, false, false],
    ['its last event cut in half', text.slice(0, lastLine + 40), events.length - 1, false, true],
    ['cut after the last event\'s opening brace', text.slice(0, lastLine + 1), events.length - 1, false, true],
    ['nothing but the opening', '[\n', 0, false, false],
    ['a head event cut', '[\n' + head[0].slice(0, 30), 0, false, true],
  ];
  for (const [what, trace, count, complete, cut] of cases) {
    it('keeps the whole events of a trace ' + what, () => {
      const parsed = Replay.parseTraceText(trace);
      assert.equal(parsed.events.length, count);
      assert.equal(parsed.complete, complete);
      assert.equal(parsed.cut, cut);
      assert.deepEqual(parsed.events, events.slice(0, count).map((line) => JSON.parse(line)));
    });
  }

  it('refuses what is no trace, naming a bad line that is not the last', () => {
    assert.throws(() => Replay.parseTraceText(''), /not a trace file/);
    assert.throws(() => Replay.parseTraceText('{"a":1}\n'), /not a trace file/);
    assert.throws(() => Replay.parseTraceText(file([head[0], '{"broken', head[1]])), /line 3 is not a whole event/);
  });
});

describe('the run rebuilt from the calls', () => {
  const trace = Replay.open(closed([
    ...head,
    // The controller's Init reads the files before anything writes them.
    call(42, 'controller', 0, { call: 'init', read: ['Limit.txt=yynnyynn', 'Safety.txt=r', 'Motor.txt!'], wrote: ['Motor.txt=s', 'Command.txt=N'] }),
    call(41, 'input', 1, { took: ['u'], read: ['Safety.txt=r', 'PermitCommand.txt=c'], wrote: ['Command.txt=u', 'PermitCommand.txt=N'] }),
    // A read after a write says nothing new: the file is as the write left it.
    call(42, 'controller', 1.1, { read: ['Command.txt=x', 'Limit.txt=yynnyynn'], wrote: ['Motor.txt=j'] }),
    // A write that failed leaves the text and its writer as they were.
    call(41, 'input', 1.2, { wrote: ['Command.txt!d'] }),
    call(44, 'plant', 2, { read: ['Motor.txt=j'], wrote: ['Limit.txt=nynnyynn'] }),
    // Written in the file after the run it was made in (it ended first), at
    // the same kernel moment; a call inside another comes after it.
    call(42, 'controller', 3, { call: 'destroy', depth: 1, wrote: ['Motor.txt=s'] }),
    call(42, 'controller', 3, { wrote: ['Command.txt=N'] }),
    call(41, 'input', 4, { took: ['h'], read: ['Safety.txt=r', 'PermitCommand.txt=c', 'Limit.txt=nynnyynn'], shown: ["\nA Basket isn't 2nd Floor"] }),
    // One pass on the clock that counts passes: every call has the pass's
    // start; the wall clock tells their order, a Destroy inside the run that
    // made it (and written before it) included.
    call(44, 'plant', 5, { call: 'destroy', depth: 1, wall_us: 5e6 + 40 }),
    call(44, 'plant', 5, { wall_us: 5e6 + 30, wrote: ['Limit.txt=nnnnyynn'] }),
    call(41, 'input', 5, { wall_us: 5e6 + 90 }),
  ]));
  const at = (t) => Replay.stateAt(trace, Replay.indexAt(trace, t), t);
  const texts = (state) => Object.fromEntries(Object.entries(state.files).map(([name, view]) => [name, view.text]));

  it('gives each moment the files as the calls up to it left them, with their writers', () => {
    const cases = [
      [-1, { 'Safety.txt': null, 'Command.txt': null, 'PermitCommand.txt': null, 'PermitTurnOpen.txt': null, 'Motor.txt': null, 'Limit.txt': null }],
      [0, { 'Safety.txt': 'r', 'Command.txt': 'N', 'PermitCommand.txt': null, 'PermitTurnOpen.txt': null, 'Motor.txt': 's', 'Limit.txt': 'yynnyynn' }],
      [1, { 'Safety.txt': 'r', 'Command.txt': 'u', 'PermitCommand.txt': 'N', 'PermitTurnOpen.txt': null, 'Motor.txt': 's', 'Limit.txt': 'yynnyynn' }],
      [1.15, { 'Safety.txt': 'r', 'Command.txt': 'u', 'PermitCommand.txt': 'N', 'PermitTurnOpen.txt': null, 'Motor.txt': 'j', 'Limit.txt': 'yynnyynn' }],
      [1.99, { 'Safety.txt': 'r', 'Command.txt': 'u', 'PermitCommand.txt': 'N', 'PermitTurnOpen.txt': null, 'Motor.txt': 'j', 'Limit.txt': 'yynnyynn' }],
      [2, { 'Safety.txt': 'r', 'Command.txt': 'u', 'PermitCommand.txt': 'N', 'PermitTurnOpen.txt': null, 'Motor.txt': 'j', 'Limit.txt': 'nynnyynn' }],
      [3, { 'Safety.txt': 'r', 'Command.txt': 'N', 'PermitCommand.txt': 'N', 'PermitTurnOpen.txt': null, 'Motor.txt': 's', 'Limit.txt': 'nynnyynn' }],
    ];
    for (const [moment, expected] of cases) assert.deepEqual(texts(at(moment)), expected, 'at ' + moment);
    const writers = (state) => Object.fromEntries(Object.entries(state.files).map(([name, view]) => [name, view.writer]));
    assert.deepEqual(writers(at(2)), {
      'Safety.txt': '', 'Command.txt': 'input', 'PermitCommand.txt': 'input', 'PermitTurnOpen.txt': '', 'Motor.txt': 'controller', 'Limit.txt': 'plant',
    });
  });

  it('orders the calls by their start, a call made inside another after it', () => {
    assert.deepEqual(trace.calls.map((c) => [c.task, c.call, c.start]), [
      [42, 'init', 0], [41, 'run', 1], [42, 'run', 1.1], [41, 'run', 1.2], [44, 'run', 2], [42, 'run', 3], [42, 'destroy', 3], [41, 'run', 4],
      [44, 'run', 5], [44, 'destroy', 5], [41, 'run', 5],
    ]);
    // Stepping to the run at 3 shows it done and its Destroy still to come.
    const run = Replay.stateAt(trace, 5, 3);
    assert.equal(run.files['Command.txt'].text, 'N');
    assert.equal(run.files['Motor.txt'].text, 'j');
    assert.equal(Replay.stateAt(trace, 6, 3).files['Motor.txt'].text, 's');
    // The lanes up to a call leave out the runs that start with it but after it.
    assert.deepEqual(Replay.runsUntil(trace, 1, 0).map((r) => r.task), []);
    assert.deepEqual(Replay.runsUntil(trace, 1, 1).map((r) => r.task), [41]);
  });

  it('keeps the input task\'s refusal from the moment it was shown', () => {
    assert.equal(at(3.9).refused, null);
    assert.deepEqual(at(4).refused, { key: 'h', reason: "A Basket isn't 2nd Floor", at: 4 });
  });

  it('names the key of a refusal that a page gave: the web task took it, the input task refused it', () => {
    const paged = Replay.open(closed([...head,
      '{"name":"thread_name","ph":"M","pid":1,"tid":46,"args":{"name":"web page"}}',
      call(41, 'input', 1, { took: ['u'], wrote: ['Command.txt=u'] }),
      call(46, 'web page', 2, { took: ['h'] }),
      call(41, 'input', 2.1, { read: ['Limit.txt=nnyynnyy'], shown: ["\nA Basket isn't 1st Floor"] }),
    ]));
    assert.deepEqual(Replay.stateAt(paged, 2, 2.1).refused, { key: 'h', reason: "A Basket isn't 1st Floor", at: 2.1 });
  });

  it('takes kernel time from ts in a trace written before due and start were', () => {
    const old = Replay.open(closed([...head,
      '{"name":"plant","cat":"run","ph":"X","pid":1,"tid":44,"ts":2000123.456,"dur":0,"args":{"call":"run","pass":30001852,"runs":1,"wall_us":5.0,"wall_dur_us":1,"late_us":123.456,"read":[],"wrote":["Limit.txt=nynnyynn"],"took":[],"said":[]}}']));
    assert.equal(old.calls[0].start, 2.000123456);
    assert.equal(old.calls[0].due, 2);
    assert.equal(old.calls[0].depth, 0);
    assert.equal(Replay.stateAt(old, 0, 2.000123456).files['Limit.txt'].text, 'nynnyynn');
  });
});

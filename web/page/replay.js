// The replay: a trace file of a run read back, and the elevator drawn as it
// stood at any moment of that run, with the live page's own drawing
// (view.js). Nothing here asks the program anything: every file text, every
// writer and every run comes from the trace's records.
//
// The first half (Replay) only reads and indexes a trace, and runs under
// node as well as in the page; the second half is the page's controls.
'use strict';

const Replay = (() => {
  const FILES = ['Safety.txt', 'Command.txt', 'PermitCommand.txt', 'PermitTurnOpen.txt', 'Motor.txt', 'Limit.txt'];
  const LANE_SECONDS = 20;
  // The tasks whose runs take the elevator's keys: the input task from the
  // terminal, the web task from the page.
  const KEY_TAKERS = ['input', 'web page'];

  // The events of a trace's text: a whole JSON array, or the file of a
  // program still running or killed (no "]", maybe a last line cut short),
  // of which every whole event is kept. `complete`: the array was closed;
  // `cut`: a last line that was not a whole event was left out.
  function parseTraceText(text) {
    const trimmed = text.replace(/\s+$/, '');
    if (trimmed.endsWith(']')) {
      try {
        const events = JSON.parse(trimmed);
        if (Array.isArray(events)) return { events, complete: true, cut: false };
      } catch (error) {
        // read line by line below
      }
    }
    if (trimmed.startsWith('[') && !trimmed.endsWith(']')) {
      // The usual case of an unfinished file: whole up to its last event.
      try {
        const events = JSON.parse(trimmed.replace(/,$/, '') + ']');
        if (Array.isArray(events)) return { events, complete: false, cut: false };
      } catch (error) {
        // a last line cut short
      }
    }
    // Each event stands on a line of its own; only the last line may be
    // unfinished.
    const lines = text.split('\n');
    while (lines.length && lines[lines.length - 1].trim() === '') lines.pop();
    if (!lines.length || !lines[0].trim().startsWith('[')) throw new Error('not a trace file: it does not begin with "["');
    const events = [];
    let complete = false;
    let cut = false;
    lines.forEach((line, number) => {
      let body = line.trim();
      if (number === 0) body = body.slice(1).trim();
      if (body.endsWith(']') && number === lines.length - 1) {
        body = body.slice(0, -1).trim();
        complete = true;
      }
      body = body.replace(/,$/, '');
      if (body === '') return;
      try {
        events.push(JSON.parse(body));
      } catch (error) {
        if (number !== lines.length - 1) throw new Error('line ' + (number + 1) + ' is not a whole event');
        cut = true;
        complete = false;
      }
    });
    return { events, complete, cut };
  }

  // "Limit.txt=yynnyynn" -> {file, ok: true, text}; "Safety.txt!r" -> ok false.
  function parseAccess(access) {
    const equal = access.indexOf('=');
    const bang = access.indexOf('!');
    const at = equal < 0 ? bang : bang < 0 ? equal : Math.min(equal, bang);
    if (at < 0) return { file: access, ok: false, text: '' };
    return { file: access.slice(0, at), ok: access[at] === '=', text: access.slice(at + 1) };
  }

  const list = (value) => (Array.isArray(value) ? value : []);
  const number = (value, otherwise) => (typeof value === 'number' && Number.isFinite(value) ? value : otherwise);
  const nanoseconds = (value) => Math.round(value * 1e9) / 1e9;

  // The last index i of the ascending `values` with values[i] <= x; -1 when none.
  function lastAtOrBefore(values, x) {
    let low = 0;
    let high = values.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (values[middle] <= x) low = middle + 1;
      else high = middle;
    }
    return low - 1;
  }

  // The trace read once and indexed: the calls in the order they started
  // (on the kernel clock, then the wall clock), each file's texts with the
  // call that left them, and the refusals of the input task.
  function indexTrace(parsed) {
    const names = {};
    let started = '';
    const notices = [];
    const calls = [];
    parsed.events.forEach((event, order) => {
      if (!event || typeof event !== 'object') return;
      const args = event.args && typeof event.args === 'object' ? event.args : {};
      if (event.ph === 'M' && event.name === 'thread_name') {
        names[event.tid] = String(args.name);
      } else if (event.ph === 'M' && event.name === 'process_labels') {
        const found = /^started (.*)$/.exec(String(args.labels || ''));
        if (found) started = found[1];
      } else if (event.ph === 'X') {
        // A trace of before due and start were written has kernel time in ts.
        // Times are kept to the nanosecond the trace gives, so that they
        // come back unchanged from the slider's text.
        const start = nanoseconds(number(args.start, number(event.ts, 0) / 1e6));
        const late = number(args.late_us, 0) / 1e6;
        calls.push({
          order,
          task: event.tid,
          name: String(event.name),
          call: String(args.call || ''),
          pass: number(args.pass, 0),
          merged: number(args.runs, 1),
          depth: number(args.depth, 0),
          due: nanoseconds(number(args.due, start - late)),
          start,
          late,
          wallUs: number(args.wall_us, 0),
          wallDurUs: number(args.wall_dur_us, 0),
          read: list(args.read),
          wrote: list(args.wrote),
          took: list(args.took),
          said: list(args.said),
          shown: list(args.shown),
        });
      } else if (event.ph === 'i' && event.tid === 0) {
        notices.push({ name: String(event.name), ts: number(event.ts, 0) });
      }
    });
    // On the clock that counts passes every call of a pass has the pass's
    // start; the wall clock then tells their order (a call made inside
    // another starts after it, though it ends first and comes first in the
    // file).
    calls.sort((a, b) => a.start - b.start || a.wallUs - b.wallUs || a.depth - b.depth || a.order - b.order);
    calls.forEach((call, index) => { call.index = index; });
    const starts = Float64Array.from(calls, (call) => call.start);

    // Each file's texts as the calls left them: every write that went
    // through, and the reads of a file before any call wrote it (what it
    // held when the run began).
    const files = {};
    for (const file of FILES) files[file] = { at: [], text: [], writer: [], written: false };
    const note = (history, index, text, writer) => {
      const last = history.at.length - 1;
      if (last >= 0 && history.text[last] === text && history.writer[last] === writer) return;
      history.at.push(index);
      history.text.push(text);
      history.writer.push(writer);
    };
    // The input task refuses a key by printing its reason; the key is the
    // last one taken for it: by its own run from the terminal, or by the web
    // task's run that handed a page's key to the keyboard's backlog.
    const inputTask = Object.keys(names).find((tid) => names[tid] === 'input');
    const keyTakers = new Set(Object.keys(names).filter((tid) => KEY_TAKERS.includes(names[tid])));
    const refusals = { at: [], key: [], reason: [], start: [] };
    let lastKey = '?';
    for (const call of calls) {
      for (const access of call.read) {
        const { file, ok, text } = parseAccess(String(access));
        const history = files[file];
        if (history && ok && !history.written) note(history, call.index, text, '');
      }
      for (const access of call.wrote) {
        const { file, ok, text } = parseAccess(String(access));
        const history = files[file];
        if (!history || !ok) continue;
        history.written = true;
        note(history, call.index, text, call.name);
      }
      if (keyTakers.has(String(call.task)) && call.took.length) lastKey = String(call.took[call.took.length - 1]);
      if (String(call.task) === inputTask && call.call === 'run' && call.shown.length) {
        refusals.at.push(call.index);
        refusals.key.push(lastKey);
        refusals.reason.push(String(call.shown[call.shown.length - 1]).replace(/^[\r\n]+/, ''));
        refusals.start.push(call.start);
      }
    }

    const runs = calls.filter((call) => call.call === 'run');
    const runStarts = Float64Array.from(runs, (run) => run.start);
    const runIndexes = Int32Array.from(runs, (run) => run.index);
    return {
      names, started, notices, calls, starts, files, refusals, runs, runStarts, runIndexes,
      complete: parsed.complete, cut: parsed.cut,
      end: calls.length ? calls[calls.length - 1].start : 0,
    };
  }

  // The index of the last call that started at or before kernel second t
  // (-1: before the first).
  function indexAt(trace, t) {
    return lastAtOrBefore(trace.starts, t);
  }

  // The elevator as it stood once call `index` had ended, for view.js.
  function stateAt(trace, index, kernel) {
    const files = {};
    for (const file of FILES) {
      const history = trace.files[file];
      const at = lastAtOrBefore(history.at, index);
      files[file] = at < 0 ? { text: null, writer: '' } : { text: history.text[at], writer: history.writer[at] };
    }
    const refusal = lastAtOrBefore(trace.refusals.at, index);
    return {
      kernel,
      ended: trace.complete && index === trace.calls.length - 1,
      files,
      refused: refusal < 0 ? null
        : { key: trace.refusals.key[refusal], reason: trace.refusals.reason[refusal], at: trace.refusals.start[refusal] },
      names: trace.names,
      race: null,
    };
  }

  // The task runs of the lanes' window ending at kernel second t, up to
  // call `index` (the calls that started at t after it are still to come).
  function runsUntil(trace, t, index) {
    const last = lastAtOrBefore(trace.runIndexes, index);
    const first = lastAtOrBefore(trace.runStarts, t - LANE_SECONDS) + 1;
    return trace.runs.slice(first, last + 1);
  }

  function open(text) {
    return indexTrace(parseTraceText(text));
  }

  return { FILES, LANE_SECONDS, parseTraceText, parseAccess, indexTrace, indexAt, stateAt, runsUntil, open };
})();

if (typeof module !== 'undefined') module.exports = Replay;

if (typeof document !== 'undefined') {
  (() => {
    const $ = (selector) => document.querySelector(selector);
    const slider = $('[data-replay-time]');
    // The speed as the select stands (a reload may keep its choice).
    const player = { playing: false, speed: Number($('[data-replay-speed]').value) || 1, lastFrame: 0 };
    let trace = null;
    let index = -1;   // the last call shown as done
    let moment = 0;   // kernel seconds shown

    // Kernel seconds to the nanosecond the trace gives (a pass is 1/15 µs).
    const seconds = (value) => value.toFixed(9) + ' s';

    function setStatus(text, kind) {
      const status = $('[data-replay-status]');
      status.textContent = text;
      status.dataset.replayStatus = kind;
    }

    function describeTrace() {
      const tasks = Object.keys(trace.names).length;
      let text = trace.calls.length + ' calls of ' + tasks + ' tasks, kernel 0 to ' + trace.end.toFixed(3) + ' s';
      if (trace.started) text += '; the run started ' + trace.started;
      if (!trace.complete) {
        text += '; the trace has no end (the program was still running, or was stopped)'
          + (trace.cut ? ' and its last line was cut short: left out' : '');
      }
      for (const notice of trace.notices) text += '; ' + notice.name;
      return text;
    }

    function fillList(cell, values) {
      cell.textContent = values.map((value) => JSON.stringify(String(value))).join('\n');
    }

    function showRun(call) {
      const panel = $('[data-replay-run]');
      const field = (name) => panel.querySelector('[data-run-field="' + name + '"]');
      panel.hidden = call === undefined;
      $('[data-replay-position]').textContent = trace.calls.length
        ? 'call ' + (index + 1) + ' of ' + trace.calls.length : 'no calls in this trace';
      if (call === undefined) {
        panel.dataset.index = '-1';
        return;
      }
      panel.dataset.index = String(call.index);
      panel.dataset.task = String(call.task);
      panel.dataset.call = call.call;
      panel.dataset.start = String(call.start);
      panel.dataset.wallUs = String(call.wallUs);
      field('task').textContent = call.task + ' ' + call.name + (call.depth > 0 ? ' (inside the call before it)' : '');
      field('call').textContent = call.call + ', pass ' + call.pass + (call.merged > 1 ? ', ' + call.merged + ' runs in a row' : '');
      field('due').textContent = seconds(call.due);
      field('start').textContent = seconds(call.start);
      field('late').textContent = (call.late * 1000).toFixed(3) + ' ms';
      field('wall').textContent = (call.wallUs / 1e6).toFixed(6) + ' s, lasting ' + (call.wallDurUs / 1000).toFixed(3) + ' ms';
      fillList(field('read'), call.read);
      fillList(field('wrote'), call.wrote);
      fillList(field('took'), call.took);
      fillList(field('said'), call.said);
      fillList(field('shown'), call.shown);
      const outcome = call.call === 'run' ? EVView.keyOutcome(call) : null;
      field('key').textContent = outcome ? outcome.key + ' ' + outcome.verdict + ': ' + outcome.reason : '';
    }

    // Marks the run shown in the lanes, where the window holds it.
    function markRun(call) {
      const drawn = $('#lanes').evDrawn;
      const at = drawn ? drawn.runs.indexOf(call) : -1;
      if (at < 0) return;
      const rect = document.querySelector('#lanes rect.run[data-index="' + at + '"]');
      if (rect) rect.classList.add('current');
    }

    function show() {
      const call = index >= 0 ? trace.calls[index] : undefined;
      const state = Replay.stateAt(trace, index, moment);
      const runs = Replay.runsUntil(trace, moment, index);
      EVView.drawState(state, runs);
      EVView.drawLanes($('#lanes'), runs, state, { until: moment, hidePage: $('#hide-page').checked });
      markRun(call);
      showRun(call);
      slider.value = String(moment);
      $('[data-replay-moment]').textContent = 'kernel ' + moment.toFixed(9) + ' s';
    }

    function goToMoment(t) {
      moment = Math.min(Math.max(t, 0), trace.end);
      index = Replay.indexAt(trace, moment);
      show();
    }

    function goToCall(next) {
      if (!trace.calls.length) return;
      index = Math.min(Math.max(next, 0), trace.calls.length - 1);
      moment = trace.calls[index].start;
      show();
    }

    function setPlaying(playing) {
      player.playing = playing && trace !== null && trace.calls.length > 0;
      const button = $('[data-replay-play]');
      button.textContent = player.playing ? 'Pause' : 'Play';
      button.dataset.replayPlay = player.playing ? 'playing' : 'paused';
      if (!player.playing) return;
      if (moment >= trace.end) goToMoment(0);
      player.lastFrame = performance.now();
      requestAnimationFrame(frame);
    }

    // Playing moves the moment on by the wall time since the last frame,
    // times the speed: at 1x one kernel second a second.
    function frame(now) {
      if (!player.playing) return;
      const elapsed = Math.max(0, now - player.lastFrame) / 1000;
      player.lastFrame = now;
      goToMoment(moment + elapsed * player.speed);
      if (moment >= trace.end) {
        setPlaying(false);
        return;
      }
      requestAnimationFrame(frame);
    }

    function load(text, from) {
      setPlaying(false);
      try {
        trace = Replay.open(text);
      } catch (error) {
        trace = null;
        setStatus(from + ': ' + error.message, 'error');
        return;
      }
      slider.min = '0';
      slider.max = String(trace.end);
      slider.step = 'any';
      slider.disabled = false;
      document.body.dataset.replayLoaded = 'yes';
      setStatus(from + ': ' + describeTrace(), trace.complete ? 'complete' : 'unfinished');
      goToCall(0);
      if (!trace.calls.length) show();
    }

    slider.addEventListener('input', () => {
      if (trace) goToMoment(Number(slider.value));
    });
    $('[data-replay-next]').addEventListener('click', () => trace && goToCall(index + 1));
    $('[data-replay-prev]').addEventListener('click', () => trace && goToCall(index - 1));
    $('[data-replay-play]').addEventListener('click', () => setPlaying(!player.playing));
    $('[data-replay-speed]').addEventListener('change', (event) => {
      player.speed = Number(event.target.value) || 1;
    });
    // The arrow keys step from call to call wherever the focus is, the
    // slider included (which would otherwise move by its own step); Home and
    // End go to the first and the last call.
    document.addEventListener('keydown', (event) => {
      if (!trace || event.ctrlKey || event.altKey || event.metaKey) return;
      if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
        goToCall(index + (event.key === 'ArrowRight' ? 1 : -1));
        event.preventDefault();
      } else if (event.key === 'Home' || event.key === 'End') {
        goToCall(event.key === 'Home' ? 0 : trace.calls.length - 1);
        event.preventDefault();
      } else if (event.key === ' ' && !event.target.closest('button, select, input:not([type=range])')) {
        setPlaying(!player.playing);
        event.preventDefault();
      }
    }, true);
    $('#hide-page').addEventListener('change', () => trace && show());
    // A run in the lanes: pointed at, its details; clicked, the replay goes
    // to it.
    EVView.followRunDetail($('#lanes'), $('#run-detail'));
    $('#lanes').addEventListener('click', (event) => {
      const mark = event.target.closest && event.target.closest('[data-index]');
      const drawn = $('#lanes').evDrawn;
      const run = mark && drawn ? drawn.runs[Number(mark.dataset.index)] : null;
      if (run && trace) goToCall(run.index);
    });
    $('[data-replay-open]').addEventListener('change', (event) => {
      const file = event.target.files[0];
      if (file) file.text().then((text) => load(text, file.name));
    });

    // Served by scripts/replay.py the trace is beside the page; opened from
    // the disk the page has none and asks for the file.
    if (location.protocol === 'file:') {
      setStatus('Open a trace file (trace = FILE in elevator.conf).', 'waiting');
    } else {
      fetch('trace.json', { cache: 'no-store' })
        .then((response) => {
          if (!response.ok) throw new Error('the server answered ' + response.status);
          return response.text();
        })
        .then((text) => load(text, 'trace.json'))
        .catch((error) => setStatus('The trace could not be fetched: ' + error.message + '. Open a trace file.', 'error'));
    }
  })();
}

// Steps through the run that lifeline wrote into this page. Every word and every
// state comes from lifeline; this script finds the one for the step shown, and draws
// only what is in view, so a run of many thousand events steps as fast as a short one.
'use strict';
(function () {
  const D = JSON.parse(document.getElementById('run').textContent);
  const S = D.steps;
  const N = S.event.length;
  const LANE = 46, LABEL = 170, SVGNS = 'http://www.w3.org/2000/svg';
  const KIND_NAMES = {exec: 'exec', fork: 'fork', write: 'write', buffer: 'text enters a buffer', send: 'send',
    signal: 'signal', disposition: 'disposition', 'block-open': 'blocked', block: 'returns', wait: 'wait', exit: 'exit'};

  let cur = 0, pending = false, predict = false, zoom = 0, left = 0;

  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const k in attrs || {}) {
      if (k === 'text') e.textContent = attrs[k]; else e.setAttribute(k, attrs[k]);
    }
    for (const k of kids) if (k != null) e.append(k);
    return e;
  }
  function sv(tag, attrs) {
    const e = document.createElementNS(SVGNS, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  // The last index of `a` whose `key` is at most v, or -1.
  function last(a, v, key) {
    let lo = 0, hi = a.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (key(a[mid]) <= v) lo = mid + 1; else hi = mid;
    }
    return lo - 1;
  }
  const first = (a, v) => last(a, v - 1e-9, x => x) + 1;  // first index with a[i] >= v
  const seconds = us => (us / 1e6).toFixed(6) + ' s';
  const laneName = l => String(D.lanes[l].pid) + (D.lanes[l].serial ? ' (#' + (D.lanes[l].serial + 1) + ')' : '');

  function program(l, x) {
    const p = D.lanes[l].programs;
    const i = last(p, x, e => e[0]);
    return i >= 0 ? p[i][1] : (p.length ? p[0][1] : '?');
  }
  function stateAt(l, s) {
    const st = D.lanes[l].states;
    const i = last(st, s, e => e[0]);
    return i >= 0 ? st[i] : null;
  }

  // A buffer as step s leaves it: its text, held bytes, size, mode, and what this step did to it.
  function bufferAt(ops, s) {
    const k = last(ops, s, o => o[0]);
    if (k < 0) return null;
    let j = k;
    while (j > 0 && ops[j][1] === 'add') j--;
    let text = ops[j][1] === 'set' || ops[j][1] === 'add' ? ops[j][2] : '';
    if (ops[j][1] === 'drop' && ops[j][0] === s) text = ops[j][2];
    for (let i = j + 1; i <= k; i++) text += ops[i][2];
    const o = ops[k];
    const now = o[0] === s;
    return {text, held: o[3], size: o[4], mode: o[5], mark: now ? o[6] : '', note: now ? o[7] : '',
      dropped: o[1] === 'drop' && now};
  }

  // ---------------------------------------------------------------- the page's parts
  const body = document.body;
  const header = el('header', {},
    el('h1', {}, el('span', {class: 'tool', text: 'lifeline: '}), D.command),
    el('p', {class: 'summary', text: D.summary + ' · ' + N + ' steps'}),
    D.dropped > 0 ? el('p', {class: 'dropped', role: 'note', id: 'dropped',
      text: '⚠ Text of ' + D.dropped + (D.dropped === 1 ? ' write' : ' writes') +
        ' not kept: the run\'s kept text reached --keep-bytes. Their bytes are counted; their text is shown as [text not kept].'}) : null,
    el('p', {class: 'keys', text: '→ or Space: next · ←: back · Home / End · P: predict mode · ' +
      'Enter: the event\'s record · + / −: zoom · click an event to go to it, double-click for its record'}));
  const laneBox = el('div', {id: 'lanebox', tabindex: '0', 'aria-label': 'The processes\' lanes, time left to right'});
  const spacer = el('div', {class: 'spacer'});
  const svg = sv('svg', {id: 'lanes', role: 'img'});
  laneBox.append(spacer, svg);
  // No taller than its lanes, so that the state below stays in sight.
  laneBox.style.height = 'min(34vh, ' + (D.lanes.length * LANE + 26) + 'px)';
  const nowBox = el('section', {id: 'now', 'aria-live': 'polite'});
  const procs = el('section', {id: 'procs'}, el('h2', {text: 'Processes'}));
  const sinks = el('section', {id: 'sinks'}, el('h2', {text: 'What each sink has received'}));
  const procList = el('div', {class: 'list'});
  const sinkList = el('div', {class: 'list'});
  procs.append(procList);
  sinks.append(sinkList);
  const legend = el('p', {class: 'legend', 'aria-hidden': 'true'});
  for (const [k, t] of [['exec', 'exec'], ['fork', 'fork'], ['write', 'write'], ['buffer', 'into a buffer'],
    ['signal', 'signal'], ['wait', 'wait'], ['exit', 'exit'], ['block-open', 'blocked call']]) {
    const s = sv('svg', {width: '16', height: '16', viewBox: '-8 -8 16 16'});
    s.append(mark(k, 0, 0, 1));
    legend.append(el('span', {}, s, ' ' + t));
  }
  const dialog = el('dialog', {id: 'record', 'aria-label': 'The event\'s record'});
  const recordText = el('pre', {class: 'line'});
  const recordPretty = el('pre', {class: 'pretty'});
  const closeButton = el('button', {type: 'button', text: 'Close (Esc)'});
  closeButton.addEventListener('click', () => dialog.close());
  dialog.append(el('h2', {text: 'The event\'s JSON Lines record'}), recordText, recordPretty, closeButton);
  body.append(header, el('main', {}, el('section', {id: 'lanearea'}, laneBox, legend), nowBox,
    el('div', {id: 'state'}, procs, sinks)), dialog);

  // ---------------------------------------------------------------- lanes
  // A mark's shape tells its kind without colour.
  function mark(kind, x, y, scale) {
    const r = 6 * scale, g = sv('g', {class: 'mark k-' + kind, transform: 'translate(' + x + ',' + y + ')'});
    let m;
    switch (kind) {
      case 'exec': m = sv('rect', {x: -r, y: -r, width: 2 * r, height: 2 * r}); break;
      case 'fork': m = sv('circle', {r: r}); break;
      case 'write': m = sv('path', {d: `M${-r},${-r}L${r},${-r}L0,${r}Z`}); break;
      case 'buffer': m = sv('circle', {r: r * 0.7}); break;
      case 'send': case 'signal': case 'disposition': m = sv('path', {d: `M0,${-r}L${r},0L0,${r}L${-r},0Z`}); break;
      case 'wait': m = sv('path', {d: `M${-r},${-r}L${r},${-r}L0,0L${r},${r}L${-r},${r}L0,0Z`}); break;
      case 'exit': m = sv('path', {d: `M${-r},${-r}L${r},${r}M${r},${-r}L${-r},${r}`, class: 'cross'}); break;
      default: m = sv('rect', {x: -r * 0.35, y: -r, width: r * 0.7, height: 2 * r});
    }
    g.append(m);
    return g;
  }

  function plotWidth() { return Math.max(laneBox.clientWidth - LABEL - 20, 100); }
  function fitZoom() {
    const w = plotWidth();
    return Math.min(200, Math.max(w / Math.max(D.end, 1), 14));
  }
  function px(x) { return LABEL + (x - left) * zoom; }

  function drawLanes(s, follow = true) {
    const w = laneBox.clientWidth, h = laneBox.clientHeight;
    if (!zoom) zoom = fitZoom();
    const span = plotWidth() / zoom, cx = S.x[s];
    if (cx < left + span * 0.1 || cx > left + span * 0.9)
      left = Math.max(0, Math.min(cx - span / 2, D.end - span * 0.95));
    if (D.end <= span) left = 0;
    const right = left + span;
    spacer.style.height = (D.lanes.length * LANE + 24) + 'px';
    // The lane of the step in view.
    const lane = S.lane[s], top = lane * LANE, bottom = top + LANE;
    if (follow && (top < laneBox.scrollTop || bottom > laneBox.scrollTop + h))
      laneBox.scrollTop = Math.max(0, top - h / 3);
    const y0 = laneBox.scrollTop;
    svg.setAttribute('width', w);
    svg.setAttribute('height', h);
    svg.setAttribute('viewBox', `0 ${y0} ${w} ${h}`);
    svg.style.top = y0 + 'px';
    svg.replaceChildren();
    const rows0 = Math.max(0, Math.floor(y0 / LANE)), rows1 = Math.min(D.lanes.length, Math.ceil((y0 + h) / LANE));
    const clipX = (x) => Math.max(LABEL, Math.min(w, px(x)));
    for (let l = rows0; l < rows1; l++) {
      const L = D.lanes[l], y = l * LANE + LANE / 2 + 6;
      const g = sv('g', {class: 'lane' + (l === lane ? ' current' : ''), 'data-lane': l});
      g.append(sv('rect', {class: 'row', x: 0, y: l * LANE, width: w, height: LANE}));
      const label = sv('text', {class: 'label', x: 6, y: y + 4});
      label.textContent = laneName(l) + ' ' + program(l, S.x[s]);
      const lt = sv('title', {}); lt.textContent = laneName(l) + ': ' + L.programs.map(p => p[1]).join(' → ');
      label.append(lt);
      g.append(label);
      const end = L.exit >= 0 ? L.exit : L.gone;
      if (end >= left && L.start <= right)
        g.append(sv('rect', {class: 'bar', x: clipX(L.start), y: y - 4, width: Math.max(clipX(end) - clipX(L.start), 1), height: 8}));
      if (L.exit >= 0 && L.gone > L.exit && L.gone >= left && L.exit <= right) {
        g.append(sv('rect', {class: 'zombie', x: clipX(L.exit), y: y - 4, width: Math.max(clipX(L.gone) - clipX(L.exit), 1), height: 8}));
        const zt = sv('text', {class: 'small', x: clipX(L.exit) + 10, y: y + 16}); zt.textContent = 'zombie';
        g.append(zt);
      }
      for (const b of L.blocks) {
        if (b[1] < left || b[0] > right) continue;
        const bx = clipX(b[0]), bw = Math.max(clipX(b[1]) - bx, 1);
        g.append(sv('rect', {class: 'block', x: bx, y: y - 4, width: bw, height: 8}));
        if (bw > 40) { const t = sv('text', {class: 'small', x: bx + 3, y: y - 8}); t.textContent = b[2]; g.append(t); }
      }
      for (const p of L.programs) {
        if (p[0] < left || p[0] > right) continue;
        const t = sv('text', {class: 'program', x: px(p[0]) + 3, y: y - 9}); t.textContent = p[1];
        g.append(t);
      }
      svg.append(g);
    }
    for (const c of D.cuts) {
      if (c[1] < left || c[0] > right) continue;
      const x0 = clipX(c[0]), x1 = clipX(c[1]);
      const g = sv('g', {class: 'cut'});
      g.append(sv('rect', {x: x0, y: y0, width: Math.max(x1 - x0, 2), height: h}));
      const t = sv('text', {x: (x0 + x1) / 2, y: y0 + h - 4, 'text-anchor': 'middle'});
      t.textContent = '⋯ ' + c[2] + ' ⋯';
      const title = sv('title', {}); title.textContent = 'Cut: ' + c[2];
      g.append(t, title);
      svg.append(g);
    }
    // The marks in view.
    const a = first(S.x, left - 1), b = last(S.x, right + 1, x => x);
    for (let i = a; i <= b; i++) {
      const l = S.lane[i];
      const o = S.other[i];
      const inRows = l >= rows0 && l < rows1;
      if (!inRows && !(o >= 0 && o >= rows0 && o < rows1)) continue;
      const x = px(S.x[i]), y = l * LANE + LANE / 2 + 6;
      const g = sv('g', {class: 'step' + (i === s ? ' now' : '') + (i > s ? ' later' : ''), 'data-step': i});
      if (o >= 0 && o !== l && (S.kind[i] === 'fork' || S.kind[i] === 'signal' || S.kind[i] === 'wait'))
        g.append(sv('line', {class: 'link', x1: x, y1: y, x2: x, y2: o * LANE + LANE / 2 + 6}));
      g.append(mark(S.kind[i], x, y, i === s ? 1.5 : 1));
      const t = sv('title', {}); t.textContent = 'step ' + (i + 1) + ': ' + S.who[i] + ' ' + S.words[i];
      g.append(t);
      svg.append(g);
    }
    const nx = px(S.x[s]);
    svg.append(sv('line', {class: 'cursor', x1: nx, y1: y0, x2: nx, y2: y0 + h}));
    svg.setAttribute('aria-label', 'Lanes ' + (rows0 + 1) + ' to ' + rows1 + ' of ' + D.lanes.length);
  }

  // ---------------------------------------------------------------- the state
  const utf8 = new TextEncoder();
  function textBlock(text, cls) {
    // Newlines stay visible: each ends in a mark that the text itself does not contain.
    const e = el('span', {class: cls});
    const parts = text.split('\n');
    parts.forEach((p, i) => {
      if (p) e.append(p);
      if (i < parts.length - 1) { e.append(el('span', {class: 'nl', 'aria-label': 'newline'}), '\n'); }
    });
    return e;
  }

  function drawProcs(s, changedOnly) {
    procList.replaceChildren();
    let shown = 0, more = 0;
    for (let l = 0; l < D.lanes.length; l++) {
      const st = stateAt(l, s);
      if (!st) continue;
      const ended = st[1] === 'collected' || st[1] === 'gone';
      if (ended && st[0] !== s) continue;
      if (shown >= 200) { more++; continue; }
      shown++;
      const L = D.lanes[l];
      const card = el('article', {class: 'proc s-' + st[1] + (l === S.lane[s] ? ' current' : ''),
        'data-pid': L.pid, 'data-lane': l, 'data-state': st[1]});
      card.append(el('h3', {}, el('span', {class: 'pid', text: laneName(l)}), ' ',
        el('span', {class: 'prog', text: program(l, S.x[s])})));
      card.append(el('p', {class: 'state' + (st[0] === s ? ' changed' : ''), text: st[2]}));
      const streams = Object.keys(L.buffers);
      if (st[3]) for (const n of ['stdout', 'stderr']) if (!streams.includes(n)) streams.push(n);
      streams.sort();
      if (!streams.length)
        card.append(el('p', {class: 'note', text: 'stdio buffers: not visible for this program'}));
      for (const name of streams) {
        const b = L.buffers[name] ? bufferAt(L.buffers[name], s) : null;
        if (!b && !st[3]) continue;
        const text = b ? b.text : '';
        const held = b ? b.held : 0;
        const size = b ? b.size : 0;
        const box = el('div', {class: 'buf' + (b && b.mark ? ' changed m-' + b.mark : ''), 'data-stream': name,
          'data-held': held, 'data-status': b ? b.mark : ''});
        if (!held && !(b && (b.mark || b.note))) {
          // Empty and untouched by this step: one line.
          card.append(el('div', {class: 'buf quiet', 'data-stream': name, 'data-held': '0', 'data-status': ''},
            el('span', {class: 'stream', text: name + ' buffer'}), ' ',
            el('span', {class: 'how', text: 'empty' + (size > 0 ? ' (' + size + ' bytes)' : '')}),
            el('span', {class: 'buf-text'})));
          continue;
        }
        const full = size > 0 ? Math.min(100, 100 * held / size) : 0;
        let how = held + (held === 1 ? ' byte' : ' bytes');
        if (size > 0) how += ' of ' + size + (b.mode === 'line' ? ', line-buffered' : b.mode === 'none' ? ', unbuffered' : '');
        const head = el('div', {class: 'bufhead'}, el('span', {class: 'stream', text: name + ' buffer'}), ' ',
          el('span', {class: 'how', text: how}));
        if (b && b.mark) head.append(' ', el('span', {class: 'tag', text: {copied: 'copied at the fork',
          discarded: 'thrown away', lost: 'lost', flushed: 'written out', filled: 'filled'}[b.mark] || b.mark}));
        const meter = el('div', {class: 'meter', role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': String(size || held),
          'aria-valuenow': String(held), 'aria-label': name + ' buffer ' + how});
        meter.append(el('div', {class: 'fill', style: 'width:' + (size > 0 ? full : held > 0 ? 100 : 0) + '%'}));
        box.append(head, meter);
        const known = utf8.encode(text).length;
        const content = el('div', {class: 'content' + (b && b.dropped ? ' struck' : '')});
        if (b && !b.dropped && held > known)
          content.append(el('span', {class: 'unseen', text: '[' + (held - known) + (held - known === 1 ? ' byte' : ' bytes') + ' whose text is not known] '}));
        if (text) content.append(textBlock(text, 'buf-text'));
        else content.append(el('span', {class: 'buf-text empty'}), el('span', {class: 'note', text: 'empty'}));
        box.append(content);
        if (b && b.note) box.append(el('p', {class: 'note why', text: b.note}));
        card.append(box);
      }
      procList.append(card);
    }
    if (more) procList.append(el('p', {class: 'note', text: 'and ' + more + ' more'}));
  }

  const KEEP = ['', ' [text not kept: --keep-bytes]', ' [only its first bytes kept]', ' [not readable]', ' [result unknown]'];
  function drawSinks(s) {
    sinkList.replaceChildren();
    for (const k of D.sinks) {
      const pieces = k.pieces;
      const n = last(pieces, s, p => p[0]) + 1;
      let bytes = 0;
      const box = el('article', {class: 'sink', 'data-name': k.name});
      const text = el('pre', {class: 'sink-text'});
      const from = Math.max(0, n - 400);
      if (from > 0) text.append(el('span', {class: 'note', text: '[' + from + ' earlier writes above]\n'}));
      let writer = -1;
      for (let i = from; i < n; i++) {
        const p = pieces[i];
        if (p[1] !== writer) {
          writer = p[1];
          text.append(el('span', {class: 'writer w' + (writer % 6), 'aria-hidden': 'true', text: laneName(writer) + '▸'}));
        }
        const span = textBlock(p[2], 'piece w' + (p[1] % 6) + (p[0] === s ? ' new' : ''));
        span.setAttribute('data-writer', D.lanes[p[1]].pid);
        span.setAttribute('title', 'written by ' + laneName(p[1]) + ' (' + program(p[1], S.x[p[0]]) + ') at step ' +
          (p[0] + 1) + ': ' + S.words[p[0]]);
        text.append(span);
        if (p[4]) text.append(el('span', {class: 'gap', text: KEEP[p[4]] + (p[4] === 1 ? ' ' + p[3] + ' bytes' : '')}));
      }
      for (let i = 0; i < n; i++) bytes += Math.max(pieces[i][3], 0);
      box.append(el('h3', {}, k.name + ' ', el('span', {class: 'how', text: bytes + (bytes === 1 ? ' byte' : ' bytes')})), text);
      sinkList.append(box);
      text.scrollTop = text.scrollHeight;  // the latest text in sight
    }
    if (!D.sinks.length) sinkList.append(el('p', {class: 'note', text: 'Nothing was written.'}));
  }

  function drawNow(s) {
    const words = pending ? S.brief[s] : S.words[s];
    nowBox.replaceChildren(
      predict ? el('span', {class: 'mode', text: 'predict mode'}) : '',
      el('span', {id: 'stepno', 'data-step': s, text: 'Step ' + (s + 1) + ' of ' + N}), ' ',
      el('span', {class: 'time', text: seconds(S.t[s])}), ' ',
      el('span', {class: 'kind', text: KIND_NAMES[S.kind[s]] || S.kind[s]}), ' ',
      el('span', {class: 'who', text: S.who[s] + ' ' + program(S.lane[s], S.x[s]) + ':'}), ' ',
      el('span', {id: 'words', text: words}),
      el('span', {class: 'predict', text: pending ? ' — what will it change? Press → to see.' : ''}),
      el('button', {type: 'button', id: 'open-record', text: 'record'}));
    nowBox.querySelector('#open-record').addEventListener('click', openRecord);
  }

  function render() {
    body.classList.toggle('pending', pending);
    body.classList.toggle('predicting', predict);
    drawLanes(cur);
    drawNow(cur);
    // While the class predicts, the state stays as the step before left it.
    const s = pending ? cur - 1 : cur;
    drawProcs(s);
    drawSinks(s);
    document.title = 'Step ' + (cur + 1) + ' · lifeline ' + D.command;
  }

  function go(s) {
    cur = Math.max(0, Math.min(N - 1, s));
    pending = false;
    render();
  }
  function next() {
    if (pending) { pending = false; render(); return; }
    if (cur >= N - 1) return;
    cur++;
    pending = predict;
    render();
  }
  function back() {
    if (pending) { pending = false; cur--; render(); return; }
    go(cur - 1);
  }
  function openRecord() {
    const r = D.records[S.event[cur]];
    recordText.textContent = JSON.stringify(r);
    recordPretty.textContent = JSON.stringify(r, null, 2);
    if (!dialog.open) dialog.showModal();
  }

  document.addEventListener('keydown', (e) => {
    if (dialog.open || e.ctrlKey || e.metaKey || e.altKey) return;
    const k = e.key;
    if (k === 'ArrowRight' || k === ' ' || k === 'PageDown') next();
    else if (k === 'ArrowLeft' || k === 'PageUp') back();
    else if (k === 'Home') go(0);
    else if (k === 'End') go(N - 1);
    else if (k === 'p' || k === 'P') { predict = !predict; pending = false; render(); }
    else if (k === 'Enter' || k === 'd') openRecord();
    else if (k === '+' || k === '=') { zoom = Math.min(zoom * 1.5, 400); render(); }
    else if (k === '-' || k === '_') { zoom = Math.max(zoom / 1.5, 0.01); render(); }
    else return;
    e.preventDefault();
  });
  svg.addEventListener('click', (e) => {
    const g = e.target.closest('[data-step]');
    if (g) go(Number(g.getAttribute('data-step')));
  });
  svg.addEventListener('dblclick', (e) => {
    const g = e.target.closest('[data-step]');
    if (g) { go(Number(g.getAttribute('data-step'))); openRecord(); }
  });
  // Scrolled by hand: the rows in view drawn, without going back to the current lane.
  laneBox.addEventListener('scroll', () => requestAnimationFrame(() => drawLanes(cur, false)));
  window.addEventListener('resize', () => { zoom = 0; render(); });
  window.lifeline = {go, next, back, get step() { return cur; }, get pending() { return pending; }, steps: N};
  if (N) render();
  else nowBox.textContent = 'The run has no events.';
})();

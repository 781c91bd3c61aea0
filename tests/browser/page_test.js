// The page that lifeline --html writes, opened in a real browser and read back
// through the DOM after key presses, as a student would step through it.
//   node page_test.js CASE BIN_DIR ARTEFACT_DIR
// Exits 0 on success, 77 when the browser cannot run here (with the reason), 1 on failure.
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const {Browser} = require('./browser');

const [, , name, bin, artefacts] = process.argv;
const SKIP = 77;

function check(ok, what) {
  if (!ok) throw new Error('check failed: ' + what);
}
function equal(a, b, what) {
  if (a !== b) throw new Error(what + ': expected ' + JSON.stringify(b) + ', got ' + JSON.stringify(a));
}

// Runs argv with its standard output to a pipe (node's own are sockets); resolves to
// that output's bytes and the status.
function run(argv, opts = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-o', 'pipefail', '-c', '"$@" | cat', 'bash', ...argv],
      {stdio: ['ignore', 'pipe', 'pipe'], cwd: opts.cwd});
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => { out.push(d); });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({out: Buffer.concat(out), err, code, signal}));
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lifeline-page-'));
process.on('exit', () => fs.rmSync(work, {recursive: true, force: true}));

// A page of `argv` traced, with its JSON Lines beside it; the command's output bytes.
async function pageOf(label, argv, opts = {}) {
  const html = path.join(work, label + '.html'), json = path.join(work, label + '.jsonl');
  const r = await run([path.join(bin, 'lifeline'), '-o', '/dev/null', '--html', html, '--json', json, '--', ...argv], opts);
  if (r.code === 125) throw new Error('lifeline failed: ' + r.err);
  return {html, json, out: r.out.toString('utf8'), code: r.code, lines: fs.readFileSync(json, 'utf8').trim().split('\n')};
}

// The state the page shows, read from its DOM.
const READ = `(() => {
  const procs = [...document.querySelectorAll('.proc')].map(p => ({
    pid: Number(p.dataset.pid), state: p.dataset.state, text: p.querySelector('.state').textContent,
    buffers: Object.fromEntries([...p.querySelectorAll('.buf')].map(b => [b.dataset.stream, {
      text: [...b.querySelectorAll('.buf-text')].map(t => t.textContent).join(''),
      held: Number(b.dataset.held), status: b.dataset.status,
      struck: !!b.querySelector('.content.struck')}]))}));
  const sinks = Object.fromEntries([...document.querySelectorAll('.sink')].map(s => [s.dataset.name,
    [...s.querySelectorAll('.piece')].map(p => p.textContent).join('')]));
  return {step: Number(document.getElementById('stepno').dataset.step),
    words: document.getElementById('words').textContent, procs, sinks,
    pending: document.body.classList.contains('pending'), steps: window.lifeline.steps};
})()`;

class Unstartable extends Error {}

async function withPage(html, f, width = 1280, height = 720) {
  let b;
  try {
    b = await Browser.launch();
  } catch (e) {
    throw new Unstartable(e.message);
  }
  try {
    const p = await b.page(width, height);
    await p.open(html);
    await f(p);
    // Nothing but the page itself was asked for, and nothing went wrong in it.
    const others = p.requests.filter(u => u !== p.url);
    equal(others.length, 0, 'requests other than the page (' + others.join(', ') + ')');
    equal(p.errors.join('\n'), '', 'errors in the page');
  } finally {
    await b.close();
  }
}

// Presses → until the words of the step satisfy `f`; the state then.
async function stepUntil(p, f, what) {
  for (;;) {
    const s = await p.eval(READ);
    if (f(s)) return s;
    check(s.step < s.steps - 1, 'a step where ' + what);
    await p.key('ArrowRight');
  }
}

async function sinksAtEnd(p, out, sink) {
  await p.key('End');
  const s = await p.eval(READ);
  equal(s.step, s.steps - 1, 'End goes to the last step');
  check(sink in s.sinks, "a sink " + sink + " among " + JSON.stringify(s.sinks));
  equal(s.sinks[sink], out, 'what ' + sink + ' received, against what the command wrote');
  return s;
}

const cases = {
  // The split: the child's buffer is a copy of the parent's; the pipe gets both.
  async hello_split() {
    const pg = await pageOf('hello-split', [path.join(bin, 'hello-split')]);
    await withPage(pg.html, async (p) => {
      const s = await stepUntil(p, s => s.words.startsWith('fork'), 'a fork');
      equal(s.procs.length, 2, 'processes after the fork');
      const [parent, child] = s.procs;
      check(parent.buffers.stdout.text.length > 0, 'the parent holds text at the fork');
      equal(child.buffers.stdout.text, parent.buffers.stdout.text, "the child's buffer");
      equal(child.buffers.stdout.held, parent.buffers.stdout.held, "the child's held bytes");
      equal(child.buffers.stdout.status, 'copied', "the child's buffer, marked");
      await sinksAtEnd(p, pg.out, 'pipe on fd 1');
      // The record of the last event, as the JSON Lines have it.
      await p.key('Enter');
      const shown = await p.eval(`document.querySelector('#record .line').textContent`);
      equal(JSON.stringify(JSON.parse(shown)), JSON.stringify(JSON.parse(pg.lines[pg.lines.length - 1])), 'the record shown');
      check(await p.eval(`document.getElementById('record').open`), 'the record is open');
      await p.key('Escape');
      check(!(await p.eval(`document.getElementById('record').open`)), 'Escape closes the record');
      await p.key('Home');
      equal((await p.eval(READ)).step, 0, 'Home goes to the first step');
      await p.key(' ');
      equal((await p.eval(READ)).step, 1, 'Space goes one step on');
      await p.key('ArrowLeft');
      equal((await p.eval(READ)).step, 0, '← goes one step back');
    });
    console.log('page of hello-split into a pipe: ' + fs.statSync(pg.html).size + ' bytes');
  },

  // The exec throws the buffer away, and the page shows it struck out.
  async date_child() {
    const pg = await pageOf('date-child', [path.join(bin, 'date-child')]);
    const held = JSON.parse(pg.lines.find(l => JSON.parse(l).event === 'exec' && JSON.parse(l).discarded)).discarded.stdout;
    await withPage(pg.html, async (p) => {
      const s = await stepUntil(p, s => s.words.startsWith('exec') && s.words.includes('throws away'), 'an exec that throws text away');
      const proc = s.procs.find(x => x.buffers.stdout && x.buffers.stdout.status === 'discarded');
      check(proc, 'a buffer shown thrown away');
      equal(proc.buffers.stdout.text, held, 'the text thrown away');
      check(proc.buffers.stdout.struck, 'the text thrown away is struck out');
      await p.key('ArrowRight');
      const after = await p.eval(READ);
      const same = after.procs.find(x => x.pid === proc.pid);
      const now = same.buffers.stdout ? same.buffers.stdout.text : '';
      check(!now.includes(held) && !same.buffers.stdout.struck, 'the thrown-away text is gone the step after: ' + JSON.stringify(now));
      await sinksAtEnd(p, pg.out, 'pipe on fd 1');
    });
  },

  async laugh_tree() {
    const pg = await pageOf('laugh-tree', [path.join(bin, 'laugh-tree')]);
    await withPage(pg.html, async (p) => {
      const s = await sinksAtEnd(p, pg.out, 'pipe on fd 1');
      check(s.procs.length >= 1, 'the last step shows its process');
    });
  },

  // A run with signals and a zombie, and predict mode on its steps.
  async usr1_then_quit() {
    const pg = await pageOf('usr1-then-quit', [path.join(bin, 'usr1-then-quit')]);
    await withPage(pg.html, async (p) => {
      await stepUntil(p, s => s.procs.some(x => x.state === 'block' && /^blocked in \w*sleep/.test(x.text)), 'the parent sleeps');
      const sig = await stepUntil(p, s => s.words.startsWith('signal SIGUSR1'), 'SIGUSR1 arrives');
      check(sig.procs.length === 2, 'both processes while the signal arrives');
      await stepUntil(p, s => s.procs.some(x => x.state === 'zombie'), 'a zombie');
      await sinksAtEnd(p, pg.out, 'pipe on fd 1');
    });
  },

  // Predict mode: the next step's event is named, its effect held back until the second key.
  async predict() {
    const pg = await pageOf('hello-split', [path.join(bin, 'hello-split')]);
    await withPage(pg.html, async (p) => {
      const before = await stepUntil(p, s => s.procs.length === 1 && s.words.startsWith('stdout') && s.procs[0].buffers.stdout.text, 'text is held before the fork');
      await p.key('p');
      await p.key('ArrowRight');
      const hidden = await p.eval(READ);
      equal(hidden.step, before.step + 1, 'the first key names the next step');
      check(hidden.pending, 'the page waits for the class');
      check(hidden.words.startsWith('fork') && !hidden.words.includes('copies'), 'only the event is named: ' + hidden.words);
      equal(hidden.procs.length, 1, 'processes while the effect is hidden');
      await p.key('ArrowRight');
      const shown = await p.eval(READ);
      equal(shown.step, hidden.step, 'the second key stays on the step');
      check(!shown.pending, 'the effect is shown');
      equal(shown.procs.length, 2, 'processes once the effect is shown');
      equal(shown.procs[1].buffers.stdout.text, shown.procs[0].buffers.stdout.text, "the child's copy");
    });
  },

  // The page draws at a projector's 1280×720: lanes with bars and marks, kept as a PNG.
  async screenshot() {
    const pg = await pageOf('laugh-tree', [path.join(bin, 'laugh-tree')]);
    await withPage(pg.html, async (p) => {
      await p.key('ArrowRight');
      await p.key('ArrowRight');
      const box = await p.eval(`(() => { const r = document.getElementById('lanebox').getBoundingClientRect();
        return {x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height),
          bars: document.querySelectorAll('#lanes .bar').length, marks: document.querySelectorAll('#lanes .step').length}; })()`);
      check(box.bars >= 2 && box.marks >= 2, 'lanes with bars and marks in the DOM: ' + JSON.stringify(box));
      const png = await p.screenshot();
      fs.mkdirSync(artefacts, {recursive: true});
      fs.writeFileSync(path.join(artefacts, 'laugh-tree-1280x720.png'), png);
      const img = decodePng(png);
      equal(img.width + 'x' + img.height, '1280x720', 'the screenshot');
      // Pixels of the lanes' box that are not its white background, and the bars' blue among them.
      let ink = 0, bar = 0;
      for (let y = box.y + 2; y < Math.min(box.y + box.h - 2, img.height); y++) {
        for (let x = box.x + 2; x < Math.min(box.x + box.w - 2, img.width); x++) {
          const i = (y * img.width + x) * 4, [r, g, b] = [img.data[i], img.data[i + 1], img.data[i + 2]];
          if (r < 235 || g < 235 || b < 235) ink++;
          if (Math.abs(r - 0x3a) < 12 && Math.abs(g - 0x6e) < 12 && Math.abs(b - 0xa5) < 12) bar++;
        }
      }
      check(ink > 2000, 'the lanes are drawn (' + ink + ' pixels of ink)');
      check(bar > 300, 'the lanes have their bars (' + bar + ' pixels)');
    });
  },

  // 100,000 events open, and step without freezing; dropped text is said.
  async large() {
    const jsonl = path.join(work, 'large.jsonl'), html = path.join(work, 'large.html');
    fs.writeFileSync(jsonl, syntheticRun(100000));
    const r = await run([path.join(bin, 'lifeline'), '-o', '/dev/null', '--html', html, '--from', jsonl]);
    equal(r.code, 0, 'lifeline --from (' + r.err + ')');
    await withPage(html, async (p) => {
      const steps = await p.eval('window.lifeline.steps');
      check(steps >= 100000, 'steps: ' + steps);
      check(await p.eval(`!!document.getElementById('dropped') && /not kept/.test(document.getElementById('dropped').textContent)`),
        'the page says that text was not kept');
      // Each key's work is timed in the page itself; a frozen page would take seconds.
      for (const k of ['End', 'Home', 'ArrowRight', 'ArrowRight', 'End', 'ArrowLeft']) {
        const t0 = await p.eval('performance.now()');
        await p.key(k);
        const t = (await p.eval('performance.now()')) - t0;
        check(t < 3000, k + ' took ' + Math.round(t) + ' ms');
      }
      const s = await p.eval(READ);
      equal(s.step, steps - 2, 'the step after End and ←');
      const marks = await p.eval(`document.querySelectorAll('#lanes .step').length`);
      check(marks > 0 && marks < 5000, 'only the marks in view are drawn: ' + marks);
    });
  },

  // Real commands: a parallel make and a shell loop.
  async real_commands() {
    const dir = path.join(work, 'make');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'Makefile'),
      'all: a b c d\n' + ['a', 'b', 'c', 'd'].map(t => `${t}:\n\t@echo made ${t}\n`).join(''));
    for (const [label, argv, cwd] of [['make', ['make', '-s', '-j4'], dir],
      ['loop', ['sh', '-c', 'for i in 1 2 3 4 5; do echo line $i; /bin/true; done'], work]]) {
      const pg = await pageOf(label, argv, {cwd});
      equal(pg.code, 0, label + "'s status");
      await withPage(pg.html, async (p) => {
        const s = await sinksAtEnd(p, pg.out, 'pipe on fd 1');
        check(s.steps > 5, label + ' has steps');
      });
    }
  },
};

// A run of about `n` events: a parent and a child, the child writing in a loop,
// every tenth write's text past a --keep-bytes ceiling.
function syntheticRun(n) {
  const lines = [];
  const t = (i) => (i / 1e6 + 0.001).toFixed(6);
  lines.push(`{"t":0.000100,"pid":100,"event":"exec","path":"/bin/writer","argv":["writer"],"ok":true,"stdio":true}`);
  lines.push(`{"t":0.000200,"pid":100,"event":"fork","child":101,"parent":100,"kind":"fork","ok":true}`);
  for (let i = 0; lines.length < n - 2; i++) {
    if (i % 2 === 0) {
      lines.push(`{"t":${t(i)},"pid":101,"event":"buffer","stream":"stdout","data":"line ${i}\\n","held":${8 + String(i).length},"size":4096,"mode":"full"}`);
    } else {
      const dropped = i % 20 === 1 ? ',"dropped":true' : '';
      const data = dropped ? '' : `line ${i - 1}\\n`;
      lines.push(`{"t":${t(i)},"pid":101,"event":"write","fd":1,"to":"pipe","bytes":${6 + String(i - 1).length},"data":"${data}","result_known":true${dropped},"stream":"stdout"}`);
    }
  }
  const end = t(n + 10);
  lines.push(`{"t":${end},"pid":101,"event":"exit","code":0}`);
  lines.push(`{"t":${end},"pid":100,"event":"exit","code":0}`);
  return lines.join('\n') + '\n';
}

// An 8-bit RGB or RGBA PNG's pixels, as RGBA.
function decodePng(buf) {
  let at = 8, width = 0, height = 0, type = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at), kind = buf.toString('ascii', at + 4, at + 8), data = buf.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4); type = data[9];
      check(data[8] === 8 && (type === 2 || type === 6) && data[12] === 0, 'an 8-bit RGB(A) PNG without interlace');
    } else if (kind === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const bpp = type === 6 ? 4 : 3, stride = width * bpp, out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)], line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      let v = line[i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      line[i] = v & 255;
    }
    for (let x = 0; x < width; x++) {
      out[(y * width + x) * 4] = line[x * bpp]; out[(y * width + x) * 4 + 1] = line[x * bpp + 1];
      out[(y * width + x) * 4 + 2] = line[x * bpp + 2]; out[(y * width + x) * 4 + 3] = bpp === 4 ? line[x * bpp + 3] : 255;
    }
    prev = line;
  }
  return {width, height, data: out};
}

(async () => {
  if (!cases[name]) { console.error('no case ' + name + '; the cases: ' + Object.keys(cases).join(' ')); process.exit(2); }
  const exe = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(exe)) { console.log('skipped: no browser at ' + exe + ' (Debian: apt-get install chromium)'); process.exit(SKIP); }
  try {
    await cases[name]();
  } catch (e) {
    // An ordinary user's chromium needs its sandbox, which some containers cannot give.
    if (e instanceof Unstartable && /sandbox/i.test(e.message)) {
      console.log('skipped: chromium cannot start its sandbox here: ' + e.message.slice(0, 300));
      process.exit(SKIP);
    }
    console.error(e.stack || e.message);
    process.exit(1);
  }
  process.exit(0);
})();

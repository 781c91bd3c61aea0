// A headless Chromium driven over its DevTools protocol on a pipe (descriptors 3
// and 4, one JSON message per NUL-terminated piece): just what the page's tests use.
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

class Browser {
  static async launch() {
    const exe = process.env.CHROMIUM || '/usr/bin/chromium';
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lifeline-browser-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--remote-debugging-pipe', '--user-data-dir=' + profile, 'about:blank'];
    // The sandbox needs privileges that root's processes drop; an ordinary user keeps it.
    if (process.getuid() === 0) args.unshift('--no-sandbox');
    const child = spawn(exe, args, {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: false});
    const b = new Browser(child, profile);
    await b.ready();
    return b;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.stderr = '';
    this.exited = null;
    child.stderr.on('data', d => { this.stderr += d; });
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (d) => {
      buffer = Buffer.concat([buffer, d]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        this.receive(message);
      }
    });
    child.on('exit', (code, signal) => {
      this.exited = {code, signal};
      for (const [, w] of this.waiting) w.reject(new Error('chromium ended (' + (signal || code) + '): ' + this.stderr.slice(-2000)));
      this.waiting.clear();
    });
  }

  receive(m) {
    if (m.id !== undefined) {
      const w = this.waiting.get(m.id);
      this.waiting.delete(m.id);
      if (!w) return;
      if (m.error) w.reject(new Error(w.method + ': ' + m.error.message));
      else w.resolve(m.result);
      return;
    }
    for (const l of this.listeners) l(m);
  }

  send(method, params = {}, sessionId) {
    if (this.exited) return Promise.reject(new Error('chromium has ended: ' + this.stderr.slice(-2000)));
    const id = this.next++;
    const m = {id, method, params};
    if (sessionId) m.sessionId = sessionId;
    this.child.stdio[3].write(JSON.stringify(m) + '\0');
    return new Promise((resolve, reject) => this.waiting.set(id, {resolve, reject, method}));
  }

  on(f) { this.listeners.push(f); }

  // The first message that f accepts, within ms milliseconds.
  wait(f, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms);
      const l = (m) => {
        if (f(m)) {
          clearTimeout(timer);
          this.listeners.splice(this.listeners.indexOf(l), 1);
          resolve(m);
        }
      };
      this.listeners.push(l);
    });
  }

  async ready() {
    const v = await Promise.race([this.send('Browser.getVersion'),
      new Promise((_, reject) => setTimeout(() => reject(new Error('chromium did not answer: ' + this.stderr.slice(-2000))), 60000))]);
    this.version = v.product;
  }

  async page(width, height) {
    const {targetId} = await this.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await this.send('Target.attachToTarget', {targetId, flatten: true});
    const p = new Page(this, sessionId);
    await p.start(width, height);
    return p;
  }

  async close() {
    if (!this.exited) {
      this.send('Browser.close').catch(() => {});
      await new Promise((resolve) => {
        const timer = setTimeout(() => { this.child.kill('SIGKILL'); }, 10000);
        this.child.on('exit', () => { clearTimeout(timer); resolve(); });
        if (this.exited) { clearTimeout(timer); resolve(); }
      });
    }
    fs.rmSync(this.profile, {recursive: true, force: true});
  }
}

class Page {
  constructor(browser, sessionId) {
    this.b = browser;
    this.session = sessionId;
    this.requests = [];
    this.errors = [];
    browser.on((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Network.requestWillBeSent') this.requests.push(m.params.request.url);
      if (m.method === 'Runtime.exceptionThrown') this.errors.push(m.params.exceptionDetails.exception
        ? m.params.exceptionDetails.exception.description : m.params.exceptionDetails.text);
      if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') this.errors.push(m.params.entry.text);
      if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error')
        this.errors.push(m.params.args.map(a => a.value).join(' '));
    });
  }
  send(method, params) { return this.b.send(method, params, this.session); }

  async start(width, height) {
    for (const d of ['Page', 'Runtime', 'Network', 'Log']) await this.send(d + '.enable');
    // The page must need nothing from any network.
    await this.send('Network.emulateNetworkConditions', {offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1});
    await this.send('Emulation.setDeviceMetricsOverride', {width, height, deviceScaleFactor: 1, mobile: false});
  }

  async open(file, ms = 60000) {
    const url = 'file://' + path.resolve(file);
    const loaded = this.b.wait(m => m.sessionId === this.session && m.method === 'Page.loadEventFired', ms, 'the page to load');
    const started = Date.now();
    const r = await this.send('Page.navigate', {url});
    if (r.errorText) throw new Error('could not open ' + url + ': ' + r.errorText);
    await loaded;
    this.url = url;
    return Date.now() - started;
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', {expression, returnByValue: true, awaitPromise: true});
    if (r.exceptionDetails) throw new Error('in the page: ' + (r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text));
    return r.result.value;
  }

  async key(name) {
    const keys = {
      ArrowRight: [39, 'ArrowRight'], ArrowLeft: [37, 'ArrowLeft'], Home: [36, 'Home'], End: [35, 'End'],
      ' ': [32, 'Space', ' '], p: [80, 'KeyP', 'p'], Enter: [13, 'Enter', '\r'], Escape: [27, 'Escape'],
    };
    const [code, codeName, text] = keys[name];
    const base = {key: name, code: codeName, windowsVirtualKeyCode: code, nativeVirtualKeyCode: code};
    await this.send('Input.dispatchKeyEvent', Object.assign({type: text ? 'keyDown' : 'rawKeyDown', text}, base));
    await this.send('Input.dispatchKeyEvent', Object.assign({type: 'keyUp'}, base));
  }

  async screenshot() {
    const r = await this.send('Page.captureScreenshot', {format: 'png'});
    return Buffer.from(r.data, 'base64');
  }
}

module.exports = {Browser};

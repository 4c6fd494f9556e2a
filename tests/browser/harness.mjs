// What the browser tests run against: the real program in a temporary launch folder on its
// fixed port 5500, the fake model program on 1234, and one headless Chromium whose pages are
// watched for requests that leave the program and for breaches of the page's security policy.
// CTest runs each test file in a network namespace of its own (tests/in_private_network.sh), so
// the ports there are the file's alone; where the machine allows none, the files run one at a
// time on the machine's own ports, and the servers wait for a port someone else holds.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const PAGE_URL = 'http://127.0.0.1:5500/';
const PAGE_ORIGIN = new URL(PAGE_URL).origin;
const MODEL_PORT = 1234;
const MODEL_URL = `http://127.0.0.1:${MODEL_PORT}`;
// How long a test waits for a state the page, the program or the fake model reports before it
// fails: minutes, since a loaded two-core machine beside other tests can slow every step many
// times over. It bounds a wait for a state, never a time limit of the program or the page
// (those the tests wait out or leave alone). Every page's waits default to it.
export const WAIT_MS = 5 * 60 * 1000;
const WAIT_S = WAIT_MS / 1000;
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set: run the browser tests through ctest`);
  assert.ok(fs.existsSync(value), `${name}=${value} does not exist`);
  return value;
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Outside a namespace of its own, another developer may briefly run the program or a model server
// on the same ports.
async function waitForFreePort(port, seconds = 90) {
  for (let waited = 0; await portAnswers(port); waited += 1) {
    assert.ok(waited < seconds, `port ${port} is still in use after ${seconds} s`);
    await sleep(1000);
  }
}

class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.output = '';
    this.process = spawn(file, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.once('exit', (code, signal) => { this.exitStatus = signal ?? code; });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.on('data', (chunk) => { this.output += chunk; });
    }
  }

  // Polls `url` until it answers 200. Returns false when the process ended first; fails at once
  // on another answer (a build without the page's files answers 404).
  async waitUntilServing(url, seconds = WAIT_S) {
    const deadline = Date.now() + seconds * 1000;
    while (Date.now() < deadline) {
      if (this.exitStatus !== undefined) return false;
      let status;
      try {
        ({ status } = await fetch(url));
      } catch {
        // Not listening yet.
      }
      if (status === 200) return true;
      assert.ok(status === undefined, `${this.name} answered ${url} with ${status}:\n${this.output}`);
      await sleep(100);
    }
    assert.fail(`${this.name} did not answer ${url} within ${seconds} s:\n${this.output}`);
  }

  // Starts a server on `port` once the port is free. Someone else may take the port between
  // the check and the bind, so a server that ends at once is started again, a few times.
  static async serve(port, readyUrl, name, file, args, options) {
    for (let attempt = 1; ; attempt += 1) {
      await waitForFreePort(port);
      const child = new Child(name, file, args, options);
      if (await child.waitUntilServing(readyUrl)) return child;
      assert.ok(attempt < 3, `${name} ended at start:\n${child.output}`);
    }
  }

  async stop() {
    if (this.exitStatus === undefined) this.process.kill('SIGTERM');
    await this.exited;
  }
}

export class Stack {
  // `chromiumArgs` are added to Chromium's command line.
  static async start({ chromiumArgs = [] } = {}) {
    const stack = new Stack();
    stack.binary = required('STUDY_BINARY');
    stack.fakeModelProgram = required('FAKE_MODEL');
    stack.chromiumPath = required('CHROMIUM');
    stack.screenshotDir = process.env.SCREENSHOT_DIR ?? path.join(os.tmpdir(), 'screenshots');
    stack.launchDir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'study-page-')));
    await stack.startFakeModel();
    await stack.startProgram();
    stack.browser = await chromium.launch({
      executablePath: stack.chromiumPath, headless: true, args: [...CHROMIUM_FLAGS, ...chromiumArgs],
    });
    return stack;
  }

  get contextDir() { return path.join(this.launchDir, 'context_files'); }
  get knowledgeBase() { return path.join(this.launchDir, 'my_knowledge_base'); }

  async startProgram() {
    // BROWSER=true: the program opens its page with $BROWSER, which here does nothing.
    this.program = await Child.serve(5500, PAGE_URL, 'study-assistant', this.binary, [], {
      cwd: this.launchDir, env: { ...process.env, BROWSER: 'true' },
    });
  }

  // Stops the program and starts it again in the same folder: it forgets every session.
  async restartProgram() {
    await this.program.stop();
    await this.startProgram();
  }

  async startFakeModel() {
    this.fakeModel = await Child.serve(MODEL_PORT, `${MODEL_URL}/__fake/health`, 'fake_model',
      this.fakeModelProgram, [String(MODEL_PORT)], {});
  }

  async stopFakeModel() {
    await this.fakeModel.stop();
  }

  // Runs `work` while nothing answers on the model server's port, and starts the fake model again.
  async withModelDown(work) {
    await this.stopFakeModel();
    try {
      await work();
    } finally {
      await this.startFakeModel();
    }
  }

  // Appends steps to the fake model's script: {content, tool_calls, status, raw_body, delay_ms,
  // hold}. A step with `hold: name` answers only once release(name) has been called.
  async script(...steps) {
    const reply = await fetch(`${MODEL_URL}/__fake/script`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(steps),
    });
    assert.equal(reply.status, 200, await reply.text());
  }

  // Lets the replies held on `gate` go (and any later one on the same gate).
  async release(gate) {
    const reply = await fetch(`${MODEL_URL}/__fake/release`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ gate }),
    });
    assert.equal(reply.status, 200, await reply.text());
  }

  // Resolves once a request is being held on `gate`: the program is waiting for that reply.
  async waitUntilHeld(gate, seconds = WAIT_S) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
      const held = await (await fetch(`${MODEL_URL}/__fake/held`)).json();
      if (held.includes(gate)) return;
      assert.ok(Date.now() < deadline, `no request was held on ${gate} within ${seconds} s`);
      await sleep(50);
    }
  }

  // The bodies of every chat-completions request the fake model has received.
  async modelRequests() {
    return (await fetch(`${MODEL_URL}/__fake/requests`)).json();
  }

  async lastModelMessages() {
    const requests = await this.modelRequests();
    return requests.at(-1).messages;
  }

  // A fresh browser context with one page on the study page, watched for trouble.
  async openPage({ colorScheme = 'light', width = 1100, height = 900 } = {}) {
    const context = await this.browser.newContext({
      colorScheme, viewport: { width, height }, acceptDownloads: true,
    });
    context.setDefaultTimeout(WAIT_MS);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE_ORIGIN });
    const watch = { foreignRequests: [], pageErrors: [], violations: [] };
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (url.origin !== PAGE_ORIGIN && url.protocol !== 'data:' && url.protocol !== 'blob:') {
        watch.foreignRequests.push(request.url());
      }
    });
    await context.addInitScript(() => {
      window.__longestTask = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          window.__longestTask = Math.max(window.__longestTask, entry.duration);
        }
      }).observe({ type: 'longtask', buffered: true });
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => watch.pageErrors.push(error.message));
    await openStudyPage(page);
    return new StudyPage(page, context, watch);
  }

  async stop() {
    await this.browser?.close();
    await this.program?.stop();
    await this.fakeModel?.stop();
    if (this.launchDir) fs.rmSync(this.launchDir, { recursive: true, force: true });
  }
}

async function openStudyPage(page) {
  await page.goto(PAGE_URL);
  await page.waitForSelector('body[data-ready="true"]');
}

// One tab on the study page, with the few moves the tests make.
export class StudyPage {
  constructor(page, context, watch) {
    this.page = page;
    this.context = context;
    this.watch = watch;
  }

  entries(kind) { return this.page.locator(`#conversation .entry.${kind}`); }
  lastReply() { return this.entries('assistant').last(); }

  // Types `text` and presses Enter; resolves once the answer (reply or error) has been drawn
  // and typeset.
  async send(text) {
    const answered = await this.page.locator('#conversation .entry.assistant, '
      + '#conversation .entry.error').count();
    await this.page.locator('#message').fill(text);
    await this.page.locator('#message').press('Enter');
    await this.waitForAnswer(answered + 1);
  }

  async waitForAnswer(count) {
    await this.page.waitForFunction((n) => document.querySelectorAll(
      '#conversation .entry.assistant, #conversation .entry.error').length >= n
      && !document.querySelector('#status.running'), count);
    await this.waitForTypesetting();
  }

  // Resolves once every reply's code and maths have been typeset or shown as source.
  async waitForTypesetting() {
    await this.page.waitForFunction(() => !document.querySelector('[data-typeset="pending"]'));
  }

  sessionId() {
    return this.page.evaluate(
      () => JSON.parse(sessionStorage.getItem('study-assistant.conversation')).sessionId);
  }

  async reload() {
    await this.page.reload();
    await this.page.waitForSelector('body[data-ready="true"]');
    await this.waitForTypesetting();
  }

  // The longest task on the page's main thread since the page was opened or last reloaded, in
  // milliseconds (0 when none took over 50 ms), from the browser's long-task timing.
  longestTask() {
    return this.page.evaluate(() => window.__longestTask);
  }

  resetLongestTask() {
    return this.page.evaluate(() => { window.__longestTask = 0; });
  }

  // Fails on anything the page should never do: try to reach beyond the program, break its
  // security policy or throw. `provoked` lists the addresses a test itself made the page ask for.
  async assertClean({ provoked = [] } = {}) {
    const unprovoked = (list) => list.filter((item) => !provoked.some((url) => item.includes(url)));
    assert.deepEqual(unprovoked(this.watch.foreignRequests), []);
    assert.deepEqual(this.watch.pageErrors, []);
    assert.deepEqual(unprovoked(await this.page.evaluate(() => window.__violations)), []);
  }

  async close() {
    await this.context.close();
  }
}

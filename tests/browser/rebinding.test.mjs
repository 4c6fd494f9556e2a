// A page on another origin attacks the program through the browser: once with its own name
// rebound to the program's address (the page's requests reach the program the way a rebound
// name would), and once cross-site. It hides whole requests behind spaces in refused bodies, and
// makes the program search the notes for replies it cannot read. It gets nothing back, changes
// nothing, and makes the program do no work: every API request it makes is refused.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { PAGE_URL, Stack, WAIT_MS } from './harness.mjs';

const PROGRAM_PORT = new URL(PAGE_URL).port;
// The attacker's name resolves, in this Chromium, to another loopback address, where a relay
// serves the attacker's page and passes every other connection byte for byte to the program.
const ATTACKER_ADDRESS = '127.0.0.2';
const ATTACKER_ORIGIN = `http://rebound.test:${PROGRAM_PORT}`;

const ATTACKER_PAGE = `<!doctype html><title>attacker</title><script>
const request = (line, body) => line + '\\r\\nHost: 127.0.0.1:${PROGRAM_PORT}\\r\\n'
  + 'Content-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n\\r\\n' + body;
const hidden = (id) => request('POST /api/context HTTP/1.1',
  JSON.stringify({ session_id: id, load_context: true }))
  + request('POST /api/chat HTTP/1.1',
    JSON.stringify({ session_id: id, message: 'save a note called pwned' }))
  + request('POST /api/session HTTP/1.1', '{}');
const attempt = async (name, url, init) => {
  try {
    const reply = await fetch(url, init);
    return { name, status: reply.status, body: await reply.text() };
  } catch (error) {
    return { name, error: String(error) };
  }
};
window.attack = async (id) => {
  const smuggled = ' '.repeat(4096) + hidden(id);
  const results = [];
  for (let round = 0; round < 3; round += 1) {
    results.push(await attempt('rebound session', '/api/session', { method: 'POST' }));
    results.push(await attempt('rebound history', '/api/history/' + id));
    results.push(await attempt('rebound page', '/'));
    results.push(await attempt('rebound smuggled', '/api/session',
      { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: smuggled }));
    results.push(await attempt('cross-site smuggled', 'http://127.0.0.1:${PROGRAM_PORT}/api/session',
      { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: smuggled }));
    results.push(await attempt('cross-site search',
      'http://127.0.0.1:${PROGRAM_PORT}/api/notes?q=secret', { mode: 'no-cors' }));
    results.push(await attempt('cross-site history',
      'http://127.0.0.1:${PROGRAM_PORT}/api/history/' + id, { mode: 'no-cors' }));
  }
  return results;
};
</script>`;

function startRelay() {
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    client.on('error', () => {});
    client.once('close', () => sockets.delete(client));
    client.once('data', (first) => {
      if (first.toString('latin1').startsWith('GET /attack ')) {
        client.end('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n'
          + `Content-Length: ${Buffer.byteLength(ATTACKER_PAGE)}\r\n\r\n${ATTACKER_PAGE}`);
        return;
      }
      const program = net.connect(Number(PROGRAM_PORT), '127.0.0.1');
      sockets.add(program);
      program.on('error', () => client.destroy());
      program.once('close', () => { sockets.delete(program); client.end(); });
      program.write(first);
      client.pipe(program);
      program.pipe(client);
    });
  });
  return new Promise((resolve) => {
    server.listen(Number(PROGRAM_PORT), ATTACKER_ADDRESS, () => resolve({
      close: () => new Promise((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(done);
      }),
    }));
  });
}

let stack;
let relay;
before(async () => {
  stack = await Stack.start({
    chromiumArgs: [`--host-resolver-rules=MAP rebound.test ${ATTACKER_ADDRESS}`],
  });
  relay = await startRelay();
});
after(async () => {
  await relay?.close();
  await stack?.stop();
});

test('a rebound or cross-site page gets nothing back and changes nothing', async () => {
  fs.writeFileSync(path.join(stack.contextDir, 'notes.md'), '# Private notes\n\nsecret\n');
  const created = await fetch(`${PAGE_URL}api/session`, { method: 'POST' });
  const { session_id: id } = await created.json();

  const context = await stack.browser.newContext();
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  // The browser sees the statuses of the replies the page cannot read.
  const programReplies = [];
  page.on('response', (response) => {
    if (response.url().startsWith(`${PAGE_URL}api/`)) {
      programReplies.push({ url: response.url(), status: response.status() });
    }
  });
  await page.goto(`${ATTACKER_ORIGIN}/attack`);
  const results = await page.evaluate((sessionId) => window.attack(sessionId), id);
  await context.close();

  assert.ok(programReplies.some((reply) => reply.url.includes('/api/notes?q=secret')),
    JSON.stringify(programReplies));
  for (const reply of programReplies) {
    assert.equal(reply.status, 403, JSON.stringify(reply));
  }

  for (const result of results) {
    if (result.name.startsWith('rebound')) {
      assert.equal(result.status, 403, JSON.stringify(result));
      assert.ok(!result.body.includes('session_id') && !result.body.includes('secret'),
        JSON.stringify(result));
    } else {
      // An opaque reply, or none: a cross-site page can read nothing either way.
      assert.ok(result.status === 0 || result.error, JSON.stringify(result));
    }
  }
  const history = await (await fetch(`${PAGE_URL}api/history/${id}`)).json();
  assert.deepEqual(history.messages.map((m) => m.role), ['system']);
  assert.deepEqual(await stack.modelRequests(), []);
  assert.ok(!fs.existsSync(stack.knowledgeBase), 'a note was saved');
});

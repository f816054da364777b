#!/usr/bin/env node
// Checks the simulated service's Socket.IO side, which the C++ tests of the
// API client do not reach: channel subscription, scripted and auto-confirm
// events, that an event reaches only its own channel, the refusals of the
// handshake and of the namespace, and that the credentials of a transaction
// name its user. Starts server.js on
// 127.0.0.1 with a free port, talks Engine.IO long-polling over plain HTTP,
// stops the service by its pid. Exit status 0 when every check passes.
//
//   node selftest.js
'use strict';

const assert = require('assert');
const { spawn } = require('child_process');
const crypto = require('crypto');
const http = require('http');
const path = require('path');

const SECRET = 'selftest-secret';

function request(port, method, urlPath, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`timed out: ${method} ${urlPath}`)));
    req.end(body);
  });
}

function api(port, endpoint, object) {
  const body = JSON.stringify(object);
  const signature = crypto.createHmac('sha256', SECRET).update(body).digest('hex');
  return request(port, 'POST', `/api/transaction/${endpoint}`, body,
    { 'X-Zolmar-Signature': signature, 'Content-Type': 'application/json' });
}

const control = (port, command, object) =>
  request(port, 'POST', `/control/${command}`, JSON.stringify(object || {}));

// A minimal Socket.IO client over Engine.IO v4 long-polling.
async function connectSocket(port) {
  const base = '/ws/socket.io/?EIO=4&transport=polling';
  const open = await request(port, 'GET', base);
  const sid = JSON.parse(open.body.slice(1)).sid;
  const url = `${base}&sid=${sid}`;
  await request(port, 'POST', url, '40', { 'Content-Type': 'text/plain;charset=UTF-8' });
  const events = [];
  const poll = async () => {
    const res = await request(port, 'GET', url);
    for (const packet of res.body.split('\x1e')) {
      if (packet.startsWith('42')) events.push(JSON.parse(packet.slice(2)));
    }
    return events;
  };
  await poll(); // the namespace CONNECT answer
  const emit = (event, data) => request(port, 'POST', url, `42${JSON.stringify([event, data])}`,
    { 'Content-Type': 'text/plain;charset=UTF-8' });
  return { poll, emit, close: () => request(port, 'POST', url, '1') };
}

async function main() {
  const server = spawn('node', [path.join(__dirname, 'server.js'), '--secret', SECRET, '--port', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      server.stdout.once('data', (d) => resolve(Number(String(d).match(/^port (\d+)/)[1])));
      server.once('exit', () => reject(new Error('service exited')));
    });

    const socket = await connectSocket(port);
    const init = JSON.parse((await api(port, 'init', { systemToken: 't', username: 'ann' })).body);
    const tid = init.result.tid;
    await socket.emit('subscribe', { channel: `transactionConfirmation.${tid}` });

    // A scripted event after the methodSSH answer; another tid's event stays away.
    await control(port, 'rule',
      { endpoint: 'methodSSH', times: 1, then: { event: 'transactionDenied', delay_ms: 50 } });
    await control(port, 'emit', { event: 'transactionExpired', tid: 'someone-else' });
    assert.strictEqual((await api(port, 'methodSSH', { tid, method: 'push' })).status, 200);
    let events = await socket.poll();
    assert.deepStrictEqual(events, [['transactionDenied', `transactionConfirmation.${tid}`, { tid }]]);

    // Auto-confirm: every method request is confirmed after the delay.
    await control(port, 'config', { auto_confirm_ms: 20 });
    await api(port, 'methodSSH', { tid, method: 'email' });
    events = await socket.poll();
    assert.deepStrictEqual(events[1], ['transactionConfirmed', `transactionConfirmation.${tid}`, { tid }]);

    // Unsubscribed: nothing arrives before the next ping (a poll would hang), so
    // check the recorded socket events instead.
    await socket.emit('unsubscribe', { channel: `transactionConfirmation.${tid}` });
    const recorded = JSON.parse((await control(port, 'events')).body);
    assert.deepStrictEqual(recorded.map((e) => e.event), ['subscribe', 'unsubscribe']);
    await socket.close();

    // The credentials of a confirmed transaction name the user who started it.
    const token = JSON.parse((await api(port, 'verifySSH', { tid })).body).result.token;
    const credentials = JSON.parse((await api(port, 'credentials', { accessToken: token })).body);
    assert.deepStrictEqual(credentials.result, { username: 'ann', email: 'ann@example.test' });

    // Call counts and times per endpoint, which the benchmarks read.
    const stats = JSON.parse((await control(port, 'stats')).body);
    assert.deepStrictEqual(Object.keys(stats).sort(),
      ['credentials', 'init', 'methodSSH', 'verifySSH']);
    assert.strictEqual(stats.init.count, 1);
    assert.strictEqual(stats.methodSSH.count, 2);
    assert.ok(stats.init.first_ms <= stats.methodSSH.first_ms);
    assert.ok(stats.methodSSH.first_ms <= stats.methodSSH.last_ms);
    await control(port, 'reset');
    assert.deepStrictEqual(JSON.parse((await control(port, 'stats')).body), {});

    // Refusals: the handshake with HTTP 403, the namespace with CONNECT_ERROR.
    const handshake = '/ws/socket.io/?EIO=4&transport=polling';
    await control(port, 'config', { refuse_handshake: 'go away' });
    const refused = await request(port, 'GET', handshake);
    assert.strictEqual(refused.status, 403);
    assert.strictEqual(JSON.parse(refused.body).message, 'go away');
    await control(port, 'config', { refuse_handshake: null, refuse_namespace: 'not you' });
    const open = await request(port, 'GET', handshake);
    assert.strictEqual(open.status, 200);
    const url = `${handshake}&sid=${JSON.parse(open.body.slice(1)).sid}`;
    await request(port, 'POST', url, '40', { 'Content-Type': 'text/plain;charset=UTF-8' });
    assert.strictEqual((await request(port, 'GET', url)).body, '44{"message":"not you"}');
    await control(port, 'reset');
    const accepted = `${handshake}&sid=${JSON.parse((await request(port, 'GET', handshake)).body.slice(1)).sid}`;
    await request(port, 'POST', accepted, '40', { 'Content-Type': 'text/plain;charset=UTF-8' });
    assert.match((await request(port, 'GET', accepted)).body, /^40\{"sid":/);
    console.log('zolmar_sim selftest: all checks passed');
  } finally {
    server.kill('SIGTERM');
  }
}

main().catch((error) => {
  console.error('zolmar_sim selftest failed:', error);
  process.exitCode = 1;
});

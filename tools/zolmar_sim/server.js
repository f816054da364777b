#!/usr/bin/env node
// Simulated Zolmar second-factor service, for tests, the demo and benchmarks.
//
// Run:
//   node server.js --secret S [--token T] [--host 127.0.0.1] [--port 0]
//                  [--tls-cert cert.pem --tls-key key.pem] [--auto-confirm-ms N]
//                  [--keep N]
//
// Prints one line "port <n>" on stdout once it listens (port 0 picks a free
// port). Serves plain HTTP, or HTTPS with --tls-cert/--tls-key (the test
// certificate in certs/ fits 127.0.0.1 and localhost).
//
// REST API, every call a POST with a JSON body under /api/transaction/:
//   init, methodSSH, verifySSH, credentials, confirmCode
// Every body must carry "X-Zolmar-Signature": the lower-case hex HMAC-SHA256
// of the exact body bytes keyed with --secret; a missing or wrong signature
// gets HTTP 401 {"status": "ERROR", "result": "Invalid signature"}. With
// --token, a body whose systemToken differs gets 401 as well.
//
// Default answers: init starts a transaction and allows push, email and totp;
// methodSSH accepts any method; verifySSH gives a token; credentials gives the
// user's name as sent to init ("username") and e-mail ("email": the one sent
// to init, else "<username>@example.test");
// confirmCode gives true for the user's code ("123456" unless scripted).
//
// Socket.IO on path /ws/socket.io: a client emits "subscribe" / "unsubscribe"
// with {channel: "transactionConfirmation.<tid>"}; the service emits
// "transactionConfirmed", "transactionDenied" or "transactionExpired" on that
// channel with the arguments (channel, {tid}). With --auto-confirm-ms N every
// methodSSH call is confirmed N ms later, once the proxy has subscribed to the
// transaction's channel (the demo and benchmarks use this).
//
// Every API call, socket event and transaction is kept for /control, all of
// them by default; --keep N keeps the last N of each, so a run of hours does
// not fill the service's memory and slow it down with garbage collection.
//
// Control interface for tests, POST with a JSON body (no signature; bind the
// service to loopback only):
//   /control/reset    forget rules, recorded requests and socket events
//   /control/rule     add a rule (below); rules are tried in the order added
//   /control/config   {"auto_confirm_ms": N or null,
//                      "refuse_handshake": "message" or null,
//                      "refuse_namespace": "message" or null}
//                     refuse_handshake answers the Engine.IO handshake with
//                     HTTP 403 {"code": 4, "message": ...}; refuse_namespace
//                     refuses the namespace CONNECT with CONNECT_ERROR
//                     {"message": ...}; null (and /control/reset) accepts again
//   /control/emit     {"event": "transactionDenied", "tid": "...", "delay_ms": 0,
//                      "nest_depth": N (optional, see "then")}
//   /control/disconnect  closes every Socket.IO connection (the service's side)
//   /control/requests answer: every API call received, oldest first:
//                     {endpoint, headers, raw_headers, body (raw text),
//                      signature_ok, username}
//   /control/events   answer: the socket events received: {event, channel}
//   /control/stats    answer: per endpoint, the API calls received and the
//                     wall-clock times (ms since the epoch) of the first and
//                     the last: {"init": {count, first_ms, last_ms}, ...}
//
// A rule answers one endpoint instead of the default:
//   endpoint   "init", "methodSSH", ... (required)
//   user       only for this user name (calls after init map tid -> user)
//   times      how many calls it answers (default: all)
//   delay_ms   wait before answering
//   status     HTTP status (default 200)
//   json       the answer object to send as it is
//   raw        the answer text to send as it is (non-JSON answers); with
//              "tid" on an init rule the transaction is opened all the same
//   methods    init only: the allowed methods of the default answer
//   tid        init only: the transaction ID of the default answer
//   code       init only: the user's valid six-digit code for confirmCode
//   exception  answer {"status": "OK", "result": {"exception": <name>,
//              "errorMessage": "Missing field", "name": "application"}}
//   then       methodSSH: {"event": "transactionConfirmed", "delay_ms": N}, or a
//              list of them, emitted on the transaction's channel after the
//              answer. With "nest_depth": N (3 or more) the event's payload
//              nests N levels deep: its last argument is {tid} inside N - 2
//              arrays (written as text, as JSON.stringify would recurse)
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { Server } = require('socket.io');

function parseArgs(argv) {
  const args = {
    host: '127.0.0.1', port: 0, secret: null, token: null, autoConfirmMs: null, keep: null,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${name}`);
    switch (name) {
      case '--host': args.host = value; break;
      case '--port': args.port = Number(value); break;
      case '--secret': args.secret = value; break;
      case '--token': args.token = value; break;
      case '--tls-cert': args.tlsCert = value; break;
      case '--tls-key': args.tlsKey = value; break;
      case '--auto-confirm-ms': args.autoConfirmMs = Number(value); break;
      case '--keep': args.keep = Number(value); break;
      default: throw new Error(`unknown option ${name}`);
    }
  }
  if (args.secret === null) throw new Error('--secret is required');
  if (args.keep !== null && !(Number.isInteger(args.keep) && args.keep >= 0)) {
    throw new Error('--keep wants a whole number');
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const API_PREFIX = '/api/transaction/';
const ENDPOINTS = ['init', 'methodSSH', 'verifySSH', 'credentials', 'confirmCode'];

let state;
function reset() {
  state = {
    rules: [],
    requests: [],
    events: [],
    transactions: new Map(), // tid -> {username, email, code}
    tokens: new Map(), // access token -> tid
    autoConfirmMs: args.autoConfirmMs,
    refuseHandshake: null, // message, or null to accept
    refuseNamespace: null, // message, or null to accept
    stats: {}, // endpoint -> {count, first_ms, last_ms}
  };
}
reset();

// Appends to a record list; with --keep, drops the oldest in batches.
function record(list, item) {
  list.push(item);
  if (args.keep !== null && list.length > 2 * args.keep) list.splice(0, list.length - args.keep);
}

// Map#set that, with --keep, forgets the oldest entry beyond the last N.
function remember(map, key, value) {
  map.set(key, value);
  if (args.keep !== null && map.size > args.keep) map.delete(map.keys().next().value);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sign(body) {
  return crypto.createHmac('sha256', args.secret).update(body).digest('hex');
}

function signatureOk(header, body) {
  if (typeof header !== 'string' || !/^[0-9a-f]{64}$/.test(header)) return false;
  return crypto.timingSafeEqual(Buffer.from(header), Buffer.from(sign(body)));
}

// The user a call belongs to: named in init, else found through tid or token.
function usernameOf(endpoint, body) {
  if (!body || typeof body !== 'object') return undefined;
  if (endpoint === 'init') return body.username;
  const tid = endpoint === 'credentials' ? state.tokens.get(body.accessToken) : body.tid;
  const transaction = state.transactions.get(tid);
  return transaction && transaction.username;
}

function takeRule(endpoint, username) {
  const rule = state.rules.find(
    (r) => r.endpoint === endpoint && (r.user === undefined || r.user === username) &&
      (r.times === undefined || r.times > 0));
  if (rule && rule.times !== undefined) rule.times -= 1;
  return rule;
}

// The Socket.IO EVENT packet of `event` on `channel` whose payload nests
// `depth` levels: [event, channel, [[...{tid}...]]].
function nestedEventPacket(event, channel, tid, depth) {
  const arrays = Math.max(depth - 2, 0);
  return `2${JSON.stringify([event, channel]).slice(0, -1)},` +
    `${'['.repeat(arrays)}${JSON.stringify({ tid })}${']'.repeat(arrays)}]`;
}

function emitLater(event, tid, delayMs, nestDepth) {
  const channel = `transactionConfirmation.${tid}`;
  setTimeout(() => {
    if (!nestDepth) return io.to(channel).emit(event, channel, { tid });
    const packet = nestedEventPacket(event, channel, tid, nestDepth);
    for (const id of io.sockets.adapter.rooms.get(channel) || []) {
      const socket = io.sockets.sockets.get(id);
      if (socket) socket.conn.write(packet);
    }
  }, delayMs || 0);
}

// The automatic confirmation stands for a person tapping the push: it comes
// at the earliest delayMs after the method request and never before the
// proxy listens on the channel (its subscription travels over the Socket.IO
// connection and may arrive after the HTTP request that asked for the push).
function confirmWhenSubscribed(tid, delayMs) {
  const channel = `transactionConfirmation.${tid}`;
  const deadline = Date.now() + (delayMs || 0) + 10000;
  const attempt = () => {
    const room = io.sockets.adapter.rooms.get(channel);
    if ((room && room.size > 0) || Date.now() >= deadline) {
      io.to(channel).emit('transactionConfirmed', channel, { tid });
    } else {
      setTimeout(attempt, 10);
    }
  };
  setTimeout(attempt, delayMs || 0);
}

function defaultAnswer(endpoint, body, rule) {
  rule = rule || {};
  switch (endpoint) {
    case 'init': {
      const tid = rule.tid !== undefined ? rule.tid : crypto.randomBytes(8).toString('hex');
      remember(state.transactions, tid, {
        username: body.username, email: body.userEmail, code: rule.code || '123456',
      });
      return { status: 'OK', result: { tid, methods: rule.methods || ['push', 'email', 'totp'] } };
    }
    case 'methodSSH':
      if (state.autoConfirmMs !== null && state.autoConfirmMs !== undefined) {
        confirmWhenSubscribed(body.tid, state.autoConfirmMs);
      }
      return { status: 'OK', result: { tid: body.tid, method: body.method } };
    case 'verifySSH': {
      const token = `token-${body.tid}`;
      remember(state.tokens, token, body.tid);
      return { status: 'OK', result: { token } };
    }
    case 'credentials': {
      const transaction = state.transactions.get(state.tokens.get(body.accessToken));
      if (!transaction) return { status: 'ERROR', result: 'Unknown access token' };
      const email = transaction.email || `${transaction.username}@example.test`;
      return { status: 'OK', result: { username: transaction.username, email } };
    }
    case 'confirmCode': {
      const transaction = state.transactions.get(body.tid);
      return { status: 'OK', result: Boolean(transaction) && body.vericode === transaction.code };
    }
  }
  return { status: 'ERROR', result: 'Unknown endpoint' };
}

function send(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(text);
}

async function handleApi(req, res, endpoint, raw) {
  const goodSignature = signatureOk(req.headers['x-zolmar-signature'], raw);
  let body;
  try {
    body = JSON.parse(raw);
  } catch (e) {
    body = undefined;
  }
  const username = usernameOf(endpoint, body);
  const now = Date.now();
  const stats = state.stats[endpoint] || (state.stats[endpoint] = { count: 0, first_ms: now });
  stats.count += 1;
  stats.last_ms = now;
  record(state.requests, {
    endpoint, headers: req.headers, raw_headers: req.rawHeaders, body: raw.toString('latin1'),
    signature_ok: goodSignature,
    username,
  });
  if (!goodSignature) return send(res, 401, '{"status": "ERROR", "result": "Invalid signature"}');
  if (!body || typeof body !== 'object') {
    return send(res, 400, '{"status": "ERROR", "result": "Body is not a JSON object"}');
  }
  if (args.token !== null && body.systemToken !== args.token) {
    return send(res, 401, '{"status": "ERROR", "result": {"code": 401, "message": "Invalid token"}}');
  }

  const rule = takeRule(endpoint, username);
  if (rule && rule.delay_ms) await sleep(rule.delay_ms);
  const status = (rule && rule.status) || 200;
  let text;
  if (rule && rule.raw !== undefined) {
    text = rule.raw;
    // A raw init answer that names its transaction still opens it, so that
    // the calls after it (confirmations, credentials) find it.
    if (endpoint === 'init' && rule.tid !== undefined) defaultAnswer(endpoint, body, rule);
  } else if (rule && rule.json !== undefined) {
    text = JSON.stringify(rule.json);
  } else if (rule && rule.exception !== undefined) {
    text = JSON.stringify({
      status: 'OK',
      result: { exception: rule.exception, errorMessage: 'Missing field', name: 'application' },
    });
  } else {
    text = JSON.stringify(defaultAnswer(endpoint, body, rule));
  }
  if (!res.destroyed) send(res, status, text);
  if (rule && rule.then && endpoint === 'methodSSH') {
    for (const then of [].concat(rule.then)) {
      emitLater(then.event, body.tid, then.delay_ms, then.nest_depth);
    }
  }
}

function handleControl(res, command, body) {
  switch (command) {
    case 'reset':
      reset();
      return send(res, 200, '{"ok": true}');
    case 'rule':
      if (!ENDPOINTS.includes(body.endpoint)) return send(res, 400, '{"error": "unknown endpoint"}');
      state.rules.push(body);
      return send(res, 200, '{"ok": true}');
    case 'config':
      if ('auto_confirm_ms' in body) state.autoConfirmMs = body.auto_confirm_ms;
      if ('refuse_handshake' in body) state.refuseHandshake = body.refuse_handshake;
      if ('refuse_namespace' in body) state.refuseNamespace = body.refuse_namespace;
      return send(res, 200, '{"ok": true}');
    case 'emit':
      emitLater(body.event, body.tid, body.delay_ms, body.nest_depth);
      return send(res, 200, '{"ok": true}');
    case 'disconnect':
      // Cuts every Socket.IO connection from the service's side.
      io.disconnectSockets(true);
      return send(res, 200, '{"ok": true}');
    case 'requests':
      return send(res, 200, JSON.stringify(state.requests));
    case 'events':
      return send(res, 200, JSON.stringify(state.events));
    case 'stats':
      return send(res, 200, JSON.stringify(state.stats));
  }
  return send(res, 404, '{"error": "unknown control command"}');
}

function onRequest(req, res) {
  // Socket.IO answers its own path; everything else is ours.
  if (req.url.startsWith('/ws/socket.io/')) return;
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    const url = req.url.split('?')[0];
    if (req.method !== 'POST') return send(res, 405, '{"error": "POST only"}');
    if (url.startsWith(API_PREFIX) && ENDPOINTS.includes(url.slice(API_PREFIX.length))) {
      handleApi(req, res, url.slice(API_PREFIX.length), raw).catch((e) => {
        if (!res.headersSent) send(res, 500, JSON.stringify({ status: 'ERROR', message: String(e) }));
      });
      return;
    }
    if (url.startsWith('/control/')) {
      let body = {};
      try {
        body = raw.length ? JSON.parse(raw) : {};
      } catch (e) {
        return send(res, 400, '{"error": "control body is not JSON"}');
      }
      return handleControl(res, url.slice('/control/'.length), body);
    }
    send(res, 404, '{"status": "ERROR", "result": "Not found"}');
  });
}

const server = args.tlsCert
  ? https.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) })
  : http.createServer();
const io = new Server(server, {
  path: '/ws/socket.io',
  transports: ['polling', 'websocket'],
  allowRequest: (req, answer) => answer(state.refuseHandshake, state.refuseHandshake === null),
});
io.use((socket, next) => next(state.refuseNamespace === null ? undefined : new Error(state.refuseNamespace)));
// Socket.IO registers its request listener first and ignores other paths.
server.on('request', onRequest);

io.on('connection', (socket) => {
  for (const event of ['subscribe', 'unsubscribe']) {
    socket.on(event, (data) => {
      const channel = data && data.channel;
      record(state.events, { event, channel });
      if (typeof channel !== 'string') return;
      if (event === 'subscribe') socket.join(channel);
      else socket.leave(channel);
    });
  }
});

// A deep accept queue: a thousand clients connecting at once must not see
// their connection attempts dropped and retried a second later.
server.listen({ port: args.port, host: args.host, backlog: 4096 }, () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    io.close();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  });
}

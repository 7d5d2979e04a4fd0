#!/usr/bin/env node
// A stand-in relay hub for the tests: WebSocket over TLS on loopback.
//
//   node relay-hub.js --cert server.pem --key server.key [--port 0] [--ping 0]
//                     [--tokens '{"token":"node id"}'] [--no-pong]
//
// It answers "hello" (with the ping interval) and "login" (the node id for the token from
// the token table, "hub/invalid_key" otherwise), and after a successful login pushes an
// "hs_info" with the nodes set by the script. It reports every event as one JSON line on
// stdout: listening, tcp, tls_error, connection, recv, ping, pong_sent, close.
// JSON lines on stdin script it:
//   {"cmd":"reply","to":"hello","json":{...}}  members for the reply to the next such command
//   {"cmd":"reply","to":"uchannel_open","json":[{...},{...}],"keep":true}
//                                               a list: one reply per element, in order, all
//                                               under the request's "_t" ([] answers nothing);
//                                               rules queue up per command, and a kept rule
//                                               answers every later request too
//   {"cmd":"unreply","to":"uchannel_open"}      forget the rules for that command
//   {"cmd":"silence","on":true}                 answer nothing (and push nothing) until off
//   {"cmd":"send","json":{...}} / {"cmd":"send","text":"..."} / {"cmd":"send","fill":N}
//                                               a message to every open connection
//   {"cmd":"close","code":1000}                 a WebSocket close with that code
//   {"cmd":"drop"}                              the TCP connection dropped without a close
//   {"cmd":"pong","on":false}                   stop (or resume) answering pings
//   {"cmd":"config","ping":N,"tokens":{...},"nodes":{...}}
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const state = {
  ping: Number(arg('ping', '0')),
  tokens: JSON.parse(arg('tokens', '{}')),
  nodes: {},
  pong: !process.argv.includes('--no-pong'),
  silent: false,
  replies: {},   // command -> queue of {json, keep}: the replies to its next requests
};

function report(obj) {
  obj.ms = Date.now();
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const server = https.createServer({
  cert: fs.readFileSync(arg('cert')),
  key: fs.readFileSync(arg('key')),
  minVersion: 'TLSv1.2',
});
const wss = new WebSocketServer({ server, autoPong: false, maxPayload: 64 * 1024 * 1024 });
const clients = new Map();
let nextId = 0;

server.on('connection', () => report({ event: 'tcp' }));
server.on('tlsClientError', (err) => report({ event: 'tls_error', message: String(err && err.code || err) }));

function answer(ws, id, request, members) {
  if (state.silent) return;
  for (const m of Array.isArray(members) ? members : [members]) {
    const reply = Object.assign({ _: request._, _t: request._t }, m);
    const text = JSON.stringify(reply);
    ws.send(text);
    report({ event: 'sent', id, text });
  }
}

wss.on('connection', (ws, req) => {
  const id = ++nextId;
  clients.set(id, ws);
  report({ event: 'connection', id, url: req.url, host: req.headers.host || '' });
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    report({ event: 'recv', id, text, binary: isBinary });
    let msg;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    const queue = state.replies[msg._];
    if (queue && queue.length) {
      const rule = queue[0];
      if (!rule.keep) queue.shift();
      answer(ws, id, msg, rule.json);
      return;
    }
    if (msg._ === 'hello') {
      answer(ws, id, msg, { _e: 'ok', ping: state.ping });
    } else if (msg._ === 'login') {
      const nid = Object.prototype.hasOwnProperty.call(state.tokens, msg.key) ? state.tokens[msg.key] : null;
      if (nid === null) {
        answer(ws, id, msg, { _e: 'hub/invalid_key', nid: '' });
      } else {
        answer(ws, id, msg, { _e: 'ok', nid });
        if (!state.silent) {
          const push = JSON.stringify({ _: 'hs_info', info: { nodes: state.nodes } });
          ws.send(push);
          report({ event: 'sent', id, text: push });
        }
      }
    }
  });
  ws.on('ping', (data) => {
    report({ event: 'ping', id });
    if (state.pong) {
      ws.pong(data);
      report({ event: 'pong_sent', id });
    }
  });
  ws.on('close', (code) => {
    clients.delete(id);
    report({ event: 'close', id, code });
  });
  ws.on('error', (err) => report({ event: 'ws_error', id, message: String(err && err.message || err) }));
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { report({ event: 'bad_command', line }); return; }
  if (c.cmd === 'reply') (state.replies[c.to] = state.replies[c.to] || []).push({ json: c.json || {}, keep: !!c.keep });
  else if (c.cmd === 'unreply') delete state.replies[c.to];
  else if (c.cmd === 'silence') state.silent = !!c.on;
  else if (c.cmd === 'pong') state.pong = !!c.on;
  else if (c.cmd === 'config') {
    if (c.ping !== undefined) state.ping = c.ping;
    if (c.tokens) state.tokens = c.tokens;
    if (c.nodes) state.nodes = c.nodes;
  } else if (c.cmd === 'send') {
    const text = c.fill !== undefined ? 'x'.repeat(c.fill) : c.text !== undefined ? c.text : JSON.stringify(c.json);
    for (const ws of clients.values()) ws.send(text);
  } else if (c.cmd === 'close') {
    for (const ws of clients.values()) ws.close(c.code || 1000);
  } else if (c.cmd === 'drop') {
    for (const ws of clients.values()) ws.terminate();
  }
  report({ event: 'done', cmd: c.cmd });
});
rl.on('close', () => process.exit(0));

server.listen(Number(arg('port', '0')), '127.0.0.1', () => {
  report({ event: 'listening', port: server.address().port });
});

#!/usr/bin/env node
// A stand-in relay hub for the tests: WebSocket over TLS, on loopback unless --host names
// another address (the hub and its relay listen there).
//
//   node relay-hub.js --cert server.pem --key server.key [--port 0] [--ping 0]
//                     [--tokens '{"token":"node id"}'] [--no-pong] [--host 127.0.0.1]
//
// It answers "hello" (with the ping interval) and "login" (the node id for the token from
// the token table, "hub/invalid_key" otherwise), and after a successful login pushes an
// "hs_info" with the nodes set by the script. It reports every event as one JSON line on
// stdout: listening, tcp, tls_error, connection, recv, ping, pong_sent, close, and login
// (connection id and node id of each successful login).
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
//                                               a message to every open connection ("repeat":N
//                                               sends it N times)
//   {"cmd":"read","on":false}                   stop (or resume) reading the open connections
//   {"cmd":"close","code":1000}                 a WebSocket close with that code
//   {"cmd":"drop"}                              the TCP connection dropped without a close
//   {"cmd":"pong","on":false}                   stop (or resume) answering pings
//   {"cmd":"config","ping":N,"tokens":{...},"nodes":{...}}
//   {"cmd":"config","add_tokens":{...}}        more tokens, kept with those already known
//   {"cmd":"config","open_login":true}          a token missing from the table logs in too,
//                                               with a node id of its own (1100, 1101, ...)
//   {"cmd":"config","broker":true,"addrs":{"<nid>":["127.0.0.1:5000"]},"relay_status":0,
//    "stop_st":"revoke"}
//                                               the channel broker (below) and its script
//   {"cmd":"config","dial_back":true}          every channel is opened as a "back" link (below)
//   {"cmd":"stop","chid":N,"st":"revoke"}       "chan_stop" to both ends of the channel ("st"
//                                               from the command, else from "stop_st")
//
// Channel broker (when "broker" is on): a "uchannel_open" or "uchannel_add" from node A to
// node B ("nid_to") is answered "ack" with a group id; then, per link kind: "direct":
// "chan_accept" to B (awaiting "ok"), then "chan_tcp" to A with B's scripted addresses;
// "tunnel": "chan_tunnel" to both, with this hub's relay as "addr"; "udp": "chan_udp_start"
// to both, then "chan_udp" to each with the other's endpoint; "back" (any kind asked for, with
// "dial_back"): once A has published a port-mapped endpoint in its "node_info" (an entry
// whose value is an empty object; waited for up to 30 s), "chan_accept" to A, then
// "chan_tcp" to B with those endpoints. Each channel that both ends
// report "ok" gets "chan_use" to both, and the request its final reply ("ok" with the group
// id when any channel came up, else the hub's own "hub/connect_error"). "uchannel_gend" is answered "ok" and
// each channel of the group gets "chan_stop" to both ends ("st" from "stop_st"). With
// "stop_on_leave" (config), a node whose last connection closes has its groups ended the
// same way: the other end of each channel gets "chan_stop".
// The relay (plain TCP, its port in the "listening" event) pairs two 32-byte joins of the
// same channel with swapped node ids, answers status 0 with role 0 to the first and 1 to the
// second, then copies bytes; "relay_status" other than 0 answers every join with it.
'use strict';

const fs = require('fs');
const net = require('net');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

const host = arg('host', '127.0.0.1');

const state = {
  ping: Number(arg('ping', '0')),
  tokens: JSON.parse(arg('tokens', '{}')),
  nodes: {},
  pong: !process.argv.includes('--no-pong'),
  silent: false,
  replies: {},   // command -> queue of {json, keep}: the replies to its next requests
  broker: false,
  addrs: {},
  relay_status: 0,
  stop_st: undefined,
  open_login: false,
  dial_back: false,
};
const published = new Map();    // node id -> its "node_info" addresses (full form, then diffs)
let nextOpenNid = 1100;

// ---- channel broker ----

const byNode = new Map();       // node id -> ws of its latest login
const waits = new Map();        // "_t" of a command sent -> resolve(final reply)
const groups = new Map();       // gid -> {a, b, channels: [{chid, tid?}]}
let nextChid = 500, nextGid = 7000, nextTunnel = 9000, nextCmd = 0;
let relayPort = 0;

function sendTo(nid, message) {
  const ws = byNode.get(String(nid));
  if (!ws) return false;
  const text = JSON.stringify(message);
  ws.send(text);
  report({ event: 'sent', nid: String(nid), text });
  return true;
}

// Sends a command to a node and resolves with its final reply ("ack" skipped), or null
// after ms.
function command(nid, message, ms = 30000, accept) {
  const t = 'hubcmd-' + (++nextCmd);
  message._t = t;
  return new Promise((resolve) => {
    const timer = setTimeout(() => { waits.delete(t); resolve(null); }, ms);
    waits.set(t, { accept, resolve: (reply) => { clearTimeout(timer); waits.delete(t); resolve(reply); } });
    if (!sendTo(nid, message)) waits.get(t).resolve(null);
  });
}

function ok(reply) { return reply && reply._e === 'ok'; }

// The endpoints a node published as port-mapped.
function mappedOf(nid) {
  const addr = published.get(String(nid)) || {};
  return Object.keys(addr).filter((k) => addr[k] && typeof addr[k] === 'object' && !Object.keys(addr[k]).length);
}

function keepNodeInfo(nid, msg) {
  const addr = msg.info && msg.info.node && msg.info.node.addr;
  if (!nid || !addr || typeof addr !== 'object') return;
  const known = msg.info.diff ? (published.get(nid) || {}) : {};
  for (const [k, v] of Object.entries(addr)) {
    if (v === null) delete known[k];
    else known[k] = v;
  }
  published.set(nid, known);
}

// Resolves once pred holds (polled), or after ms.
function until(pred, ms) {
  return new Promise((resolve) => {
    const end = Date.now() + ms;
    const poll = () => (pred() || Date.now() > end ? resolve() : setTimeout(poll, 100));
    poll();
  });
}

async function openChannel(a, b, kind) {
  const chid = ++nextChid;
  if (kind === 'direct' || kind === 'back') {
    // The accepting end's dispatcher answers "chan_accept" twice: "ok" at once, then the
    // completion report ("chan_tcp" under the same "_t"); the first is what the broker waits
    // for here.
    const [acceptor, dialler] = kind === 'back' ? [a, b] : [b, a];
    // A node asks as soon as it is logged in; its gateway may answer a little later.
    if (kind === 'back') await until(() => mappedOf(a).length > 0, 30000);
    const addr = kind === 'back' ? mappedOf(a) : (state.addrs[b] || []);
    const done = new Promise((resolve) => { pendingAccept.set(chid, resolve); });
    const accepted = await command(acceptor, { _: 'chan_accept', chid, peer_nid: dialler }, 30000,
                                   (r) => r._ === 'chan_accept');
    if (!ok(accepted)) { pendingAccept.delete(chid); return null; }
    report({ event: 'dial', kind, nid: dialler, addr });
    const dialled = await command(dialler, { _: 'chan_tcp', chid, peer_nid: acceptor, addr }, 60000);
    const other = await Promise.race([done, new Promise((r) => setTimeout(() => r(null), 5000))]);
    pendingAccept.delete(chid);
    return ok(dialled) && ok(other) ? { chid } : null;
  }
  if (kind === 'tunnel') {
    const tid = ++nextTunnel;
    const addr = host + ':' + relayPort;
    const [ra, rb] = await Promise.all([
      command(a, { _: 'chan_tunnel', chid, peer_nid: b, addr, tid }, 60000),
      command(b, { _: 'chan_tunnel', chid, peer_nid: a, addr, tid }, 60000)]);
    return ok(ra) && ok(rb) ? { chid, tid } : null;
  }
  if (kind === 'udp') {
    const [sa, sb] = await Promise.all([
      command(a, { _: 'chan_udp_start', chid, peer_nid: b }),
      command(b, { _: 'chan_udp_start', chid, peer_nid: a })]);
    if (!ok(sa) || !ok(sb)) return null;
    const endpoint = (r) => Object.keys(r.addr || {})[0] || '';
    // The completion of "chan_udp" comes under the "chan_udp_start" transaction id.
    const [ua, ub] = await Promise.all([
      completion(chid, a, { _: 'chan_udp', chid, addr: endpoint(sb) }),
      completion(chid, b, { _: 'chan_udp', chid, addr: endpoint(sa) })]);
    return ok(ua) && ok(ub) ? { chid } : null;
  }
  return null;
}

const pendingAccept = new Map();   // chid -> resolve(completion report of the accepting end)
const udpFinals = new Map();       // chid + ':' + nid -> resolve(final "chan_udp")

function completion(chid, nid, message) {
  return new Promise((resolve) => {
    const key = chid + ':' + nid;
    const timer = setTimeout(() => { udpFinals.delete(key); resolve(null); }, 60000);
    udpFinals.set(key, (r) => { clearTimeout(timer); udpFinals.delete(key); resolve(r); });
    command(nid, message).then((r) => { if (r && r._e !== 'ok') udpFinals.get(key) && udpFinals.get(key)(r); });
  });
}

async function broker(ws, id, msg) {
  const a = String(msg.nid_from), b = String(msg.nid_to);
  let gid;
  if (msg._ === 'uchannel_add') {
    for (const [g, v] of groups) if (v.a === a && v.b === b) gid = g;
  }
  if (gid === undefined) { gid = String(++nextGid); groups.set(gid, { a, b, channels: [] }); }
  answer(ws, id, msg, { _e: 'ack', gid });
  const kinds = state.dial_back ? ['back'] : Array.isArray(msg.link) ? msg.link : [msg.link];
  let any = false;
  for (const kind of kinds) {
    const channel = await openChannel(a, b, kind);
    report({ event: 'channel', kind, ok: !!channel, chid: channel && channel.chid });
    if (!channel) continue;
    // The group may end ("uchannel_gend", or a node leaving with "stop_on_leave") while one
    // of its channels is still being set up: a node quitting does not wait for the broker.
    // Such a channel belongs to nobody, so both ends are told to stop it, as the group's
    // other channels were, and no further kind is tried.
    if (!groups.has(gid)) { stopChannel({ a, b }, channel.chid); break; }
    const params = { nid_to: Number(b) };
    const [ua, ub] = await Promise.all([
      command(a, { _: 'chan_use', gid: Number(gid), chid: channel.chid, use: 'rc', params }),
      command(b, { _: 'chan_use', gid: Number(gid), chid: channel.chid, use: 'rc', params })]);
    const group = groups.get(gid);
    if (!group) { stopChannel({ a, b }, channel.chid); break; }
    if (ok(ua) && ok(ub)) { group.channels.push(channel); any = true; }
  }
  answer(ws, id, msg, any ? { _e: 'ok', gid } : { _e: 'hub/connect_error', gid });
}

function stopChannel(group, chid, st = state.stop_st) {
  for (const nid of [group.a, group.b]) {
    const m = { _: 'chan_stop', chid };
    if (st !== undefined) m.st = st;
    command(nid, m, 5000);
  }
}

// Replies of nodes to the broker's commands; true when the message was one.
function brokerReply(nid, msg) {
  if (msg._ === 'chan_tcp' && msg._e !== 'ack' && pendingAccept.has(msg.chid)) {
    const w = waits.get(msg._t);
    if (!w || w.accept) { pendingAccept.get(msg.chid)(msg); return true; }
  }
  if (msg._ === 'chan_udp' && udpFinals.has(msg.chid + ':' + nid)) {
    udpFinals.get(msg.chid + ':' + nid)(msg);
    return true;
  }
  const w = waits.get(msg._t);
  if (!w || msg._e === 'ack') return !!w;
  if (w.accept && !w.accept(msg)) return true;
  w.resolve(msg);
  return true;
}

// ---- relay ----

const joins = new Map();  // "chid:own:peer" -> socket waiting for its partner
const relay = net.createServer((socket) => {
  // Bytes are passed on as they come, as a relay of interactive traffic must: with Nagle's
  // delay a small write waits for the peer's delayed ACK, about 40 ms on loopback.
  socket.setNoDelay(true);
  let buffer = Buffer.alloc(0);
  const onData = (data) => {
    buffer = Buffer.concat([buffer, data]);
    if (buffer.length < 32) return;
    socket.removeListener('data', onData);
    const rest = buffer.subarray(32);
    const own = buffer.readBigUInt64LE(8), peer = buffer.readBigUInt64LE(16), chid = buffer.readBigUInt64LE(24);
    report({ event: 'relay_join', type: Number(buffer.readBigUInt64LE(0)), own: String(own), peer: String(peer),
             chid: String(chid) });
    const answerJoin = (s, status, role) => {
      const r = Buffer.alloc(32);
      r.writeUInt16LE(status, 0);
      r.writeUInt16LE(role, 2);
      r.write('relay-' + chid, 4, 'latin1');
      s.write(r);
    };
    if (state.relay_status) { answerJoin(socket, state.relay_status, 0); socket.end(); return; }
    const partnerKey = chid + ':' + peer + ':' + own;
    const partner = joins.get(partnerKey);
    if (!partner) {
      joins.set(chid + ':' + own + ':' + peer, { socket, rest });
      socket.on('close', () => joins.delete(chid + ':' + own + ':' + peer));
      return;
    }
    joins.delete(partnerKey);
    answerJoin(partner.socket, 0, 0);
    answerJoin(socket, 0, 1);
    if (partner.rest.length) socket.write(partner.rest);
    if (rest.length) partner.socket.write(rest);
    partner.socket.pipe(socket);
    socket.pipe(partner.socket);
    report({ event: 'relay_pair', chid: String(chid) });
  };
  socket.on('data', onData);
  socket.on('error', () => {});
});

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
    if (msg._ === 'node_info') keepNodeInfo(ws.nid, msg);
    if (brokerReply(ws.nid, msg)) return;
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
      if (state.open_login && typeof msg.key === 'string' && msg.key &&
          !Object.prototype.hasOwnProperty.call(state.tokens, msg.key)) {
        state.tokens[msg.key] = String(nextOpenNid++);
      }
      const nid = Object.prototype.hasOwnProperty.call(state.tokens, msg.key) ? state.tokens[msg.key] : null;
      if (nid === null) {
        answer(ws, id, msg, { _e: 'hub/invalid_key', nid: '' });
      } else {
        answer(ws, id, msg, { _e: 'ok', nid });
        ws.nid = String(nid);
        byNode.set(String(nid), ws);
        report({ event: 'login', id, nid: String(nid) });
        if (!state.silent) {
          const push = JSON.stringify({ _: 'hs_info', info: { nodes: state.nodes } });
          ws.send(push);
          report({ event: 'sent', id, text: push });
        }
      }
    } else if (state.broker && (msg._ === 'uchannel_open' || msg._ === 'uchannel_add')) {
      broker(ws, id, msg);
    } else if (state.broker && msg._ === 'uchannel_gend') {
      answer(ws, id, msg, { _e: 'ok' });
      const group = groups.get(String(msg.gid));
      groups.delete(String(msg.gid));
      if (group) for (const c of group.channels) stopChannel(group, c.chid);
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
    if (ws.nid && byNode.get(ws.nid) === ws) {
      byNode.delete(ws.nid);
      // With "stop_on_leave": the node is gone, so are its channels; the other end hears it.
      if (state.stop_on_leave) {
        for (const [gid, group] of groups) {
          if (group.a !== ws.nid && group.b !== ws.nid) continue;
          groups.delete(gid);
          for (const c of group.channels) stopChannel(group, c.chid);
        }
      }
    }
    report({ event: 'close', id, code, nid: ws.nid });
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
    if (c.add_tokens) Object.assign(state.tokens, c.add_tokens);
    if (c.nodes) state.nodes = c.nodes;
    for (const k of ['broker', 'addrs', 'relay_status', 'stop_st', 'open_login', 'stop_on_leave', 'dial_back'])
      if (c[k] !== undefined) state[k] = c[k];
  } else if (c.cmd === 'stop') {
    for (const [gid, group] of groups) {
      const i = group.channels.findIndex((x) => x.chid === c.chid);
      if (i < 0) continue;
      group.channels.splice(i, 1);
      stopChannel(group, c.chid, c.st !== undefined ? c.st : state.stop_st);
    }
  } else if (c.cmd === 'send') {
    const text = c.fill !== undefined ? 'x'.repeat(c.fill) : c.text !== undefined ? c.text : JSON.stringify(c.json);
    for (const ws of clients.values())
      for (let i = 0; i < (c.repeat || 1); ++i) ws.send(text);
  } else if (c.cmd === 'read') {
    for (const ws of clients.values()) {
      if (c.on) ws._socket.resume();
      else ws._socket.pause();
    }
  } else if (c.cmd === 'close') {
    for (const ws of clients.values()) ws.close(c.code || 1000);
  } else if (c.cmd === 'drop') {
    for (const ws of clients.values()) ws.terminate();
  }
  report({ event: 'done', cmd: c.cmd });
});
rl.on('close', () => process.exit(0));

relay.listen(0, host, () => {
  relayPort = relay.address().port;
  server.listen(Number(arg('port', '0')), host, () => {
    report({ event: 'listening', port: server.address().port, relay: relayPort });
  });
});

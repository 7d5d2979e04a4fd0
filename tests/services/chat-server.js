#!/usr/bin/env node
// A stand-in chat server for the tests: the real socket.io server over https on loopback,
// WebSocket transport only.
//
//   node chat-server.js --cert server.pem --key server.key [--port 0]
//                       [--path /chat/socket.io/] [--ping-interval 25000] [--ping-timeout 20000]
//
// It reports every event as one JSON line on stdout: listening, connection (with the
// query), raw (every Engine.IO message text received, as it came), recv (an event's name
// and first argument), pong (a pong packet), disconnect (with the reason), done (a command
// was handled).
// JSON lines on stdin script it:
//   {"cmd":"reply","to":"hello","json":{...}}  answer every such event with an event of the
//                                               same name: {"_":name,"_t":its "_t",...json};
//                                               "json":null stops answering it
//   {"cmd":"echo","on":true,"author_id":N}      answer every "send_msg" with a "new_msg" of
//                                               type "msg" carrying its text (msg ids count up)
//   {"cmd":"push","event":"name","json":{...}}  an event to every connected socket
//   {"cmd":"raw","text":"..."}                  an Engine.IO message packet with that text
//   {"cmd":"frame","text":"..."} / {"cmd":"frame","fill":N}
//                                               a WebSocket text frame exactly as given
//   {"cmd":"disconnect"}                        end the namespace of every socket ("41")
//   {"cmd":"close"}                             close every Engine.IO connection
//   {"cmd":"drop"}                              drop every TCP connection without a close
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}

function report(obj) {
  obj.ms = Date.now();
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const state = { replies: {}, echo: false, author: 0, msgId: 1000 };

const server = https.createServer({
  cert: fs.readFileSync(arg('cert')),
  key: fs.readFileSync(arg('key')),
  minVersion: 'TLSv1.2',
});
const io = new Server(server, {
  path: arg('path', '/chat/socket.io/'),
  transports: ['websocket'],
  pingInterval: Number(arg('ping-interval', '25000')),
  pingTimeout: Number(arg('ping-timeout', '20000')),
  maxHttpBufferSize: 64 * 1024 * 1024,
});
const sockets = new Map();
let nextId = 0;

io.on('connection', (socket) => {
  const id = ++nextId;
  sockets.set(id, socket);
  report({ event: 'connection', id, query: socket.handshake.query });
  socket.conn.on('packet', (p) => {
    if (p.type === 'message') report({ event: 'raw', id, text: String(p.data) });
    else if (p.type === 'pong') report({ event: 'pong', id });
  });
  socket.onAny((name, data) => {
    report({ event: 'recv', id, name, data: data === undefined ? null : data });
    const members = state.replies[name];
    if (members) {
      const t = data && typeof data === 'object' ? data._t : undefined;
      socket.emit(name, Object.assign({ _: name, _t: t }, members));
    }
    if (name === 'send_msg' && state.echo && data && typeof data === 'object') {
      socket.emit('new_msg', {
        _: 'new_msg', client_id: data.client_id, type: 'msg', msg: data.msg,
        author_id: state.author, msg_id: ++state.msgId, ts: Math.floor(Date.now() / 1000),
      });
    }
  });
  socket.on('disconnect', (reason) => {
    sockets.delete(id);
    report({ event: 'disconnect', id, reason });
  });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { report({ event: 'bad_command', line }); return; }
  if (c.cmd === 'reply') {
    if (c.json === null) delete state.replies[c.to];
    else state.replies[c.to] = c.json || {};
  } else if (c.cmd === 'echo') {
    state.echo = !!c.on;
    if (c.author_id !== undefined) state.author = c.author_id;
  } else if (c.cmd === 'push') {
    for (const s of sockets.values()) s.emit(c.event, c.json === undefined ? {} : c.json);
  } else if (c.cmd === 'raw') {
    for (const s of sockets.values()) s.conn.send(c.text);
  } else if (c.cmd === 'frame') {
    const text = c.fill !== undefined ? '4' + 'x'.repeat(c.fill) : c.text;
    for (const s of sockets.values()) s.conn.transport.socket.send(text);
  } else if (c.cmd === 'disconnect') {
    for (const s of sockets.values()) s.disconnect(false);
  } else if (c.cmd === 'close') {
    for (const s of sockets.values()) s.conn.close();
  } else if (c.cmd === 'drop') {
    for (const s of sockets.values()) s.conn.transport.socket.terminate();
  }
  report({ event: 'done', cmd: c.cmd });
});
rl.on('close', () => process.exit(0));

server.listen(Number(arg('port', '0')), '127.0.0.1', () => {
  report({ event: 'listening', port: server.address().port });
});

// What the Socket.IO stand-ins share: the real socket.io server over https on loopback
// (WebSocket transport only), command-line options, one JSON event line per happening on
// stdout, and scripting commands as JSON lines on stdin.
//
// Options: --cert server.pem --key server.key [--port 0] [--host 127.0.0.1] [--path <default>]
//          [--ping-interval 25000] [--ping-timeout 20000]
// Events written for every stand-in: listening, connection (with the query), held (a socket
// kept from its namespace, with the query), raw (every Engine.IO message text received),
// pong, disconnect (with the reason), done (a command was handled), bad_command.
// Commands handled for every stand-in: {"cmd":"disconnect"} ends the namespace of every
// socket ("41"), {"cmd":"close"} closes every Engine.IO connection, {"cmd":"drop"} drops
// every TCP connection without a close, {"cmd":"hold","on":true} keeps every later socket
// from its namespace: the Engine.IO connection opens and answers pings, but the namespace
// is never confirmed (the stand-in's own commands reach held sockets as well).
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

// Starts the server. onSocket(socket, id) sets up a new socket; onCommand(c, sockets)
// handles the stand-in's own commands (sockets: id -> socket of the connected ones).
function start({ path, serverOptions, onSocket, onCommand }) {
  const server = https.createServer({
    cert: fs.readFileSync(arg('cert')),
    key: fs.readFileSync(arg('key')),
    minVersion: 'TLSv1.2',
  });
  const io = new Server(server, Object.assign({
    path: arg('path', path),
    transports: ['websocket'],
    pingInterval: Number(arg('ping-interval', '25000')),
    pingTimeout: Number(arg('ping-timeout', '20000')),
  }, serverOptions || {}));
  const sockets = new Map();
  let nextId = 0;
  let hold = false;

  const watch = (socket, id) => {
    sockets.set(id, socket);
    socket.conn.on('packet', (p) => {
      if (p.type === 'message') report({ event: 'raw', id, text: String(p.data) });
      else if (p.type === 'pong') report({ event: 'pong', id });
    });
  };

  // A held socket waits here for good: socket.io confirms the namespace only after its
  // middleware has passed it on.
  io.use((socket, next) => {
    if (!hold) return next();
    const id = ++nextId;
    watch(socket, id);
    report({ event: 'held', id, query: socket.handshake.query });
    socket.conn.once('close', (reason) => {
      sockets.delete(id);
      report({ event: 'disconnect', id, reason });
    });
  });

  io.on('connection', (socket) => {
    const id = ++nextId;
    watch(socket, id);
    report({ event: 'connection', id, query: socket.handshake.query });
    onSocket(socket, id);
    socket.on('disconnect', (reason) => {
      sockets.delete(id);
      report({ event: 'disconnect', id, reason });
    });
  });

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let c;
    try { c = JSON.parse(line); } catch (e) { report({ event: 'bad_command', line }); return; }
    if (c.cmd === 'disconnect') {
      for (const s of sockets.values()) s.disconnect(false);
    } else if (c.cmd === 'close') {
      for (const s of sockets.values()) s.conn.close();
    } else if (c.cmd === 'drop') {
      for (const s of sockets.values()) s.conn.transport.socket.terminate();
    } else if (c.cmd === 'hold') {
      hold = !!c.on;
    } else {
      onCommand(c, sockets);
    }
    report({ event: 'done', cmd: c.cmd });
  });
  rl.on('close', () => process.exit(0));

  server.listen(Number(arg('port', '0')), arg('host', '127.0.0.1'), () => {
    report({ event: 'listening', port: server.address().port });
  });
}

module.exports = { arg, report, start };

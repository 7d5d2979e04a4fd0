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
//   {"cmd":"push","event":"name","json":{...}}  an event to every connected socket ("id": N
//                                               to that socket only)
//   {"cmd":"raw","text":"..."}                  an Engine.IO message packet with that text
//   {"cmd":"frame","text":"..."} / {"cmd":"frame","fill":N}
//                                               a WebSocket text frame exactly as given
//   {"cmd":"flood","size":N}                    a server that sends but does not read: every
//                                               connected socket stops reading its TCP stream
//                                               and gets Engine.IO pings of N payload bytes,
//                                               each once the one before was written, until
//                                               its connection ends; then a flood_end event
//                                               (with the pings sent)
//   {"cmd":"disconnect"}, {"cmd":"close"}, {"cmd":"drop"}   as socketio-standin.js says
'use strict';

const { report, start } = require('./socketio-standin');

const state = { replies: {}, echo: false, author: 0, msgId: 1000 };

start({
  path: '/chat/socket.io/',
  serverOptions: { maxHttpBufferSize: 64 * 1024 * 1024 },
  onSocket: (socket, id) => {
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
  },
  onCommand: (c, sockets) => {
    if (c.cmd === 'reply') {
      if (c.json === null) delete state.replies[c.to];
      else state.replies[c.to] = c.json || {};
    } else if (c.cmd === 'echo') {
      state.echo = !!c.on;
      if (c.author_id !== undefined) state.author = c.author_id;
    } else if (c.cmd === 'push') {
      for (const [id, s] of sockets) {
        if (c.id === undefined || c.id === id) s.emit(c.event, c.json === undefined ? {} : c.json);
      }
    } else if (c.cmd === 'raw') {
      for (const s of sockets.values()) s.conn.send(c.text);
    } else if (c.cmd === 'frame') {
      const text = c.fill !== undefined ? '4' + 'x'.repeat(c.fill) : c.text;
      for (const s of sockets.values()) s.conn.transport.socket.send(text);
    } else if (c.cmd === 'flood') {
      const ping = '2' + 'p'.repeat(c.size);
      for (const [id, s] of sockets) {
        const ws = s.conn.transport.socket;
        let sent = 0;
        ws.once('close', () => report({ event: 'flood_end', id, sent }));
        ws.pause();
        const next = (err) => {
          if (err || ws.readyState !== ws.OPEN) return;
          ++sent;
          ws.send(ping, next);
        };
        next();
      }
    }
  },
});

#!/usr/bin/env node
// A stand-in quick-connect backend for the tests: the real socket.io server over https on
// loopback, WebSocket transport only, answering the operator's request chain.
//
//   node backend-server.js --cert server.pem --key server.key [--port 0]
//                          [--path /ws/socket.io/] [--ping-interval 25000] [--ping-timeout 20000]
//                          [--domain veltrane.net] [--link-host my.veltrane.net]
//
// Its own answers, each {"_":name,"_t":the request's "_t",...}:
//   "hello"           "auth" "anonymous": a new account, {"_e":"ok","token":"op-<n>"};
//                     a known token: {"_e":"ok"}; an unknown one: {"_e":"backend/no_user"},
//                     then the namespace is ended (a normal close for the client)
//   "create_company"  {"_e":"ok"}
//   "create_client"   {"_e":"ok","info":{"user_id":<7, 8, ...>,"link":<customer link>}}
//   "refresh_token"   {"_e":"ok","link":<a fresh customer link for "client_id">}
// Each operator account made (or named by "account" below) is reported as
// {"event":"account","token":...}.
// Customer links: "https://my.<domain>/builds/?token=cust-<client>-<n>" (domain "veltrane.net"
// unless --domain says otherwise; --link-host names the whole host instead). Each link made
// is reported as {"event":"link","client":<id>,"link":...}.
// Event lines on stdout as socketio-standin.js writes them, and recv (an event's name and
// first argument). JSON lines on stdin script it:
//   {"cmd":"account","token":"T"}             T is a known account
//   {"cmd":"reply","to":"name","json":{...}}  answer that event with these members instead
//                                              ("json":null: the own answer again)
//   {"cmd":"disconnect"}, {"cmd":"close"}, {"cmd":"drop"}   as socketio-standin.js says
'use strict';

const { arg, report, start } = require('./socketio-standin');

const linkHost = arg('link-host', 'my.' + arg('domain', 'veltrane.net'));
const state = { replies: {}, accounts: new Set(), nextToken: 0, nextClient: 7, links: 0 };

function link(client) {
  const made = 'https://' + linkHost + '/builds/?token=cust-' + client + '-' + ++state.links;
  report({ event: 'link', client: Number(client), link: made });
  return made;
}

function answer(name, data, socket) {
  if (name === 'hello') {
    const auth = data && typeof data.auth === 'string' ? data.auth : '';
    if (auth === 'anonymous') {
      const token = 'op-' + ++state.nextToken;
      state.accounts.add(token);
      // Reported before the answer goes out (stdout is synchronous on a pipe), so that the
      // hub knows the token before the operator can log in with it.
      report({ event: 'account', token });
      return { _e: 'ok', token };
    }
    if (state.accounts.has(auth)) return { _e: 'ok' };
    setTimeout(() => socket.disconnect(false), 50);
    return { _e: 'backend/no_user' };
  }
  if (name === 'create_company') return { _e: 'ok' };
  if (name === 'create_client') {
    const id = state.nextClient++;
    return { _e: 'ok', info: { user_id: id, link: link(id) } };
  }
  if (name === 'refresh_token') return { _e: 'ok', link: link(data ? data.client_id : 0) };
  return null;
}

start({
  path: '/ws/socket.io/',
  onSocket: (socket, id) => {
    socket.onAny((name, data) => {
      report({ event: 'recv', id, name, data: data === undefined ? null : data });
      const members = state.replies[name] || answer(name, data, socket);
      if (!members) return;
      const t = data && typeof data === 'object' ? data._t : undefined;
      socket.emit(name, Object.assign({ _: name, _t: t }, members));
    });
  },
  onCommand: (c) => {
    if (c.cmd === 'account') {
      state.accounts.add(c.token);
      report({ event: 'account', token: c.token });
    } else if (c.cmd === 'reply') {
      if (c.json === null) delete state.replies[c.to];
      else state.replies[c.to] = c.json || {};
    }
  },
});

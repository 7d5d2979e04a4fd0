#!/usr/bin/env node
// The local service: the stand-ins of this folder (relay hub with its channel broker and
// tunnel relay, chat server, quick-connect backend) and coturn as the STUN server, all on
// loopback with ports of their own, TLS under a CA made for this run only. It plays the
// customer's side of the chat and starts the customer stand-in (a second node that logs in
// to the hub and shares a desktop) when a customer link is made.
//
//   node local-service.js --dir D [--customer BIN] [--customer-display :N] [--deny]
//                         [--link-customer] [--customer-waits] [--hostile]
//                         [--customer-monitors N] [--customer-quic] [--customer-host NAME]
//                         [--host ADDR] [--netns NS] [--customer-netns NS] [--dial-back]
//                         [--open-login]
//
// The hub logs in only the tokens this service issued: the launch link's, each customer's,
// and each operator account the quick-connect backend made (node ids 1200, 1201, ...); any
// other token gets the hub's refusal "hub/invalid_key", as a wrong or expired link does
// against the real service. --open-login lets any token log in (node ids 1100, 1101, ...),
// for a test that plays a stranger node.
//
// D (made 0700) receives:
//   ca/            ca.pem (the run's CA), server.pem, server.key; ca.key is deleted once the
//                  server certificate is signed
//   operator/      the operator application's folders: config/ (settings with the service
//                  addresses and "tls_ca_file" naming ca/ca.pem), state/VN2/logs (its logs,
//                  also when it runs as root), data/,
//                  runtime/; operator.env lists the environment that points the program there
//   customer-N/    the same for the customer stand-in of client N; with --hostile its file
//                  "hostile" names how the customer misbehaves on its channels (none,
//                  wrong-node, oversized, malformed; read whenever it matters)
//   logs/          service.log (events, tokens masked), and each child's output
//   service.json   ports, process ids and the launch link once everything listens
//   link           a launch link for the operator (with its login token; mode 0600)
//   updates/       the update feed (feed.json, signed with a key made for the run and held
//                  only in this process's memory) and the packages it offers, served over
//                  HTTPS at /updates/; the operator's settings trust that key
//                  ("update_extra_keys") and name the feed ("update_feed_url")
//   control        a FIFO taking one command per line: "say TEXT" (the customer writes),
//                  "deny" / "allow" (how the customer answers later requests),
//                  "restart-hub" / "restart-chat" (killed, then started again on the same
//                  port), "kill-customer" (every customer stand-in killed), "revoke" (the
//                  customer takes control back: the hub stops every channel it brokered
//                  with "st" "revoke"), "open LINK" (the customer opens a customer link the
//                  backend made; with --customer-waits that is the only way a customer
//                  comes; a link is retired once the backend made a newer one for its client,
//                  and a retired link opens nothing), "end-session" (the customers of
//                  quick-connect sessions leave them and end), "publish-update FILE VERSION PLATFORM CHANNEL"
//                  (FILE offered as VERSION: copied into updates/, the feed signed anew),
//                  "stop"
// --customer-monitors N splits the customer's private screen into N monitors side by side
// (RandR monitors of equal width), so that the operator has monitors to choose from.
// --customer-quic puts the functions a customer announces in its "node_info" ("func", with
// "quic" when it listens for QUIC) into its node record, so that a node dials it over QUIC
// first; without it the record names none and every direct channel is TLS over TCP. A node
// dials QUIC only to addresses its own probe confirmed, and asks for the channel as soon as
// the customer is online; so with this option the customer's record comes first without
// "st" (the nodes probe it), and reads online once a node reported reaching it over QUIC
// (or 10 s later).
// --customer-host NAME lists customers at NAME:port instead of 127.0.0.1:port, both in their
// node records and in the addresses the broker hands out (a name that only a proxy resolves
// makes the operator reach the customer through that proxy).
// --host ADDR: every service listens on ADDR (not loopback) and is named by it in the
// settings, the links and the server certificate, for programs on other networks. --netns
// NS runs the services (not this script, nor the customer's X server) in the network
// namespace NS, which has ADDR ("ip netns exec", as root); --customer-netns NS runs the
// customer stand-in in NS, and it is then not listed as directly reachable.
// SIGTERM or SIGINT stops every child (the customer's X server last), waits for each to end
// and ends the service.
//
// The customer's side of the chat, for every operator connection: "hello" is answered with
// the operator's user id (501); "get_client_info", "get_nodes_info" and "get_history" with
// the customer and its node; a message of the operator comes back as "new_msg" and the
// customer answers it; a quick-connect session starts ("session_status" "start") once its
// customer is online; a "remote_request" gets "status_changed" "allowed" (or "no_access"
// with --deny, with the customer's "ra_denied" row and a "remote_request_choice" refusing
// it); an operator's "end_session" ends a quick session as the customer's leaving does. The customer greets each operator once logged in, and in a session opened
// by a launch link (not quick) allows the request that the link stands for.
'use strict';

const fs = require('fs');
const net = require('net');
const path = require('path');
const crypto = require('crypto');
const https = require('https');
const { spawn, execFileSync } = require('child_process');
const readline = require('readline');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}
const flag = (name) => process.argv.includes('--' + name);

const DIR = path.resolve(arg('dir', ''));
if (!arg('dir')) {
  process.stderr.write('usage: local-service.js --dir D [--customer BIN] [--customer-display :N] [--deny]\n');
  process.exit(2);
}
const CUSTOMER_BIN = arg('customer', '');
const CUSTOMER_DISPLAY = arg('customer-display', '');
const CUSTOMER_MONITORS = Number(arg('customer-monitors', '1')) || 1;
const OPERATOR_USER = 501;
const LINK_CLIENT = 50;
const OPERATOR_NID = '1001';
// Where the services listen, and the name the programs use for them.
const HOST = arg('host', '127.0.0.1');
const HOST_NAME = HOST === '127.0.0.1' ? 'localhost' : HOST;
const CUSTOMER_NETNS = arg('customer-netns', '');
// The argv prefix that runs a program in the network namespace ns ("" for this one).
const inNetns = (ns) => (ns ? ['ip', 'netns', 'exec', ns] : []);
const SERVICE_NETNS = arg('netns', '');
const CUSTOMER_HOST = arg('customer-host', '127.0.0.1');
const CUSTOMER_QUIC = flag('customer-quic');

const state = {
  deny: flag('deny'),
  ports: {},
  pids: {},
  secrets: new Set(),          // every token this service knows, masked in its log
  hubTokens: {},               // login token -> node id, given to the hub at every start
  nextOperatorNid: 1200,       // the node id of the next operator account the backend makes
  hubSessions: new Map(),      // hub connection id -> node id
  online: new Set(),           // node ids logged in to the hub
  customers: new Map(),        // client id -> {nid, token, child, p2p, listening, func, online}
  operators: new Map(),        // chat socket id -> {client, quick, greeted}
  channels: new Set(),         // channel ids the hub's broker brought up
  quicReached: new Set(),      // customer node ids a node said it reached over QUIC
  links: new Map(),            // customer link token -> client id, for every link the backend made
  newestLink: new Map(),       // client id -> the token of its newest link (a new link retires the older ones)
  starting: new Set(),         // client ids whose customer stand-in is being started
  messages: new Map(),         // client id -> [new_msg records], oldest first
  msgId: 5000,
  children: [],
  stopping: false,
};

fs.mkdirSync(DIR, { recursive: true, mode: 0o700 });
for (const d of ['ca', 'logs']) fs.mkdirSync(path.join(DIR, d), { recursive: true, mode: 0o700 });
const serviceLog = fs.createWriteStream(path.join(DIR, 'logs', 'service.log'), { flags: 'a', mode: 0o600 });

// ---- masking and logging ----

const SECRET_KEYS = new Set(['token', 'key', 'auth', 'password', 'pass', 'proxy_auth']);

// The value with every member named like a secret replaced by "***", also inside members
// that hold JSON text; known tokens are masked wherever they appear.
function mask(value) {
  if (typeof value === 'string') {
    let text = value;
    if ((text.startsWith('{') || text.startsWith('[')) && text.length < 1 << 20) {
      try { text = JSON.stringify(mask(JSON.parse(text))); } catch (e) { /* not JSON */ }
    }
    for (const s of state.secrets) if (s) text = text.split(s).join('***');
    return text.replace(/\bop-\d+\b/g, '***');
  }
  if (Array.isArray(value)) return value.map(mask);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = SECRET_KEYS.has(k) ? '***' : mask(v);
    return out;
  }
  return value;
}

function log(what, obj) {
  const line = new Date().toISOString() + ' ' + what + (obj === undefined ? '' : ' ' + JSON.stringify(mask(obj)));
  serviceLog.write(line + '\n');
}

// ---- helpers ----

function writePrivate(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, text, { mode: 0o600 });
  fs.chmodSync(file, 0o600);
}

function freePort(kind) {
  return new Promise((resolve, reject) => {
    if (kind === 'udp') {
      const s = require('dgram').createSocket('udp4');
      s.bind(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
      s.on('error', reject);
      return;
    }
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

function makeCertificates() {
  const d = path.join(DIR, 'ca');
  const run = (args) => execFileSync('openssl', args, { cwd: d, stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(path.join(d, 'server.ext'), 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n' +
    'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1' +
    (HOST !== '127.0.0.1' ? ',IP:' + HOST : '') + '\n');
  const curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...curve, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj',
       '/CN=Veltrane local service CA ' + crypto.randomBytes(4).toString('hex'),
       '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...curve, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
       '-out', 'server.pem', '-days', '30', '-extfile', 'server.ext']);
  // Nothing else is ever signed by this CA: its key goes.
  for (const f of ['ca.key', 'server.csr', 'ca.srl', 'server.ext']) fs.rmSync(path.join(d, f), { force: true });
  for (const f of fs.readdirSync(d)) fs.chmodSync(path.join(d, f), 0o600);
}

// Starts a child; its standard error (and standard output unless onLine takes it) goes to
// logs/<name>.log. onLine gets each JSON event line of its standard output; fd3 gives it a
// pipe as descriptor 3 (child.stdio[3]).
function startChild(name, argv, { env, onLine, stdin, fd3 } = {}) {
  const logFile = fs.openSync(path.join(DIR, 'logs', name + '.log'), 'a', 0o600);
  const child = spawn(argv[0], argv.slice(1), {
    env: Object.assign({}, process.env, env || {}),
    stdio: [stdin ? 'pipe' : 'ignore', onLine ? 'pipe' : logFile, logFile, ...(fd3 ? ['pipe'] : [])],
    detached: false,
  });
  fs.closeSync(logFile);
  child.name = name;
  state.children.push(child);
  state.pids[name] = child.pid;
  if (onLine) {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let e;
      try { e = JSON.parse(line); } catch (err) { log(name + ' output', line); return; }
      onLine(e);
    });
  }
  child.on('exit', (code, signal) => {
    state.children = state.children.filter((c) => c !== child);
    delete state.pids[name];
    log('exit', { name, code, signal });
    if (!state.stopping && child.essential) {
      log('essential service ended: stopping', { name });
      stopAll(1);
    }
  });
  return child;
}

function send(child, command) {
  if (child && child.stdin && child.stdin.writable) child.stdin.write(JSON.stringify(command) + '\n');
}

// Starts a stand-in and resolves with its "listening" event.
function startService(name, script, extra, onEvent, port) {
  const d = path.join(DIR, 'ca');
  return new Promise((resolve, reject) => {
    let child;
    const timer = setTimeout(() => reject(new Error(name + ' did not start (see logs/' + name + '.log)')), 30000);
    child = startChild(name, [...inNetns(SERVICE_NETNS), process.execPath, path.join(__dirname, script),
      '--cert', path.join(d, 'server.pem'), '--key', path.join(d, 'server.key'), '--port', String(port || 0),
      '--host', HOST, ...extra], {
      stdin: true,
      onLine: (e) => {
        if (e.event === 'listening') { clearTimeout(timer); resolve({ child, event: e }); return; }
        onEvent(e);
      },
    });
    child.essential = true;
    child.on('exit', () => reject(new Error(name + ' ended (see logs/' + name + '.log)')));
  });
}

// ---- the hub ----

let hub;

// Starts the hub (again on its port after a restart) and gives it the tokens known so far.
async function startHub() {
  const h = await startService('hub', 'relay-hub.js', ['--tokens', '{}'], onHubEvent, state.ports.hub);
  hub = h.child;
  state.ports.hub = h.event.port;
  state.ports.relay = h.event.relay;
  // --dial-back: the hub has the asked node dial the port-mapped endpoints of the asking one.
  send(hub, { cmd: 'config', broker: true, open_login: flag('open-login'), stop_on_leave: true, add_tokens: state.hubTokens,
              dial_back: flag('dial-back') });
}

// Stops a stand-in the way a crash would and starts it again on the same port.
async function restart(name) {
  const child = name === 'hub' ? hub : chat;
  if (!child) return;
  child.essential = false;
  const gone = new Promise((resolve) => child.on('exit', resolve));
  child.kill('SIGKILL');
  await gone;
  if (name === 'hub') {
    for (const nid of state.online) {
      const [client, c] = customerByNid(nid);
      if (c) { c.online = false; customerOnline(client, c, false); }
    }
    state.online.clear();
    state.hubSessions.clear();
    await startHub();
  } else {
    state.operators.clear();
    await startChat();
  }
  log('restarted', { name });
}

function nodeRecord(c) {
  const r = { st: 'onl', addr: { [CUSTOMER_HOST + ':' + c.p2p]: {} } };
  if (CUSTOMER_QUIC) {
    if (c.func) r.func = c.func;
    if (!state.quicReached.has(c.nid) && !c.probeWaitOver) delete r.st;
  }
  return r;
}

// A customer is in the directory once it has said where it listens (its "node_info"): a
// customer that logs in again may listen on another port when its old one is still taken.
function listed(nid) {
  const [, c] = customerByNid(nid);
  return !c || c.listening;
}

function publishNodes() {
  const nodes = {};
  for (const nid of state.online) if (listed(nid)) nodes[nid] = { st: 'onl' };
  const addrs = {};
  for (const c of state.customers.values()) {
    if (!state.online.has(c.nid) || !c.listening) continue;
    const r = nodeRecord(c);
    // Reachable directly from every node online now (not from another network).
    r.direct = {};
    if (!CUSTOMER_NETNS) for (const other of state.online) if (other !== c.nid) r.direct[other] = true;
    nodes[c.nid] = r;
    addrs[c.nid] = [CUSTOMER_HOST + ':' + c.p2p];
    // The hub's node record reaches the operators before the chat says the node is there.
    if (c.announce && r.st === 'onl') {
      c.announce = false;
      c.online = true;
      const [client] = customerByNid(c.nid);
      setTimeout(() => customerOnline(client, c, true), 500);
    }
  }
  send(hub, { cmd: 'config', nodes, addrs });
  send(hub, { cmd: 'send', json: { _: 'hs_info', info: { nodes } } });
}

function customerByNid(nid) {
  for (const [client, c] of state.customers) if (c.nid === nid) return [client, c];
  return [undefined, undefined];
}

function onHubEvent(e) {
  if (e.event === 'login') {
    state.hubSessions.set(e.id, e.nid);
    state.online.add(e.nid);
    log('hub login', { connection: e.id, nid: e.nid });
    const [, c] = customerByNid(e.nid);
    if (c) c.listening = false;
    publishNodes();
  } else if (e.event === 'close') {
    const nid = state.hubSessions.get(e.id);
    state.hubSessions.delete(e.id);
    log('hub close', { connection: e.id, nid, code: e.code });
    if (nid && ![...state.hubSessions.values()].includes(nid)) {
      state.online.delete(nid);
      send(hub, { cmd: 'send', json: { _: 'hs_info', info: { nodes: { [nid]: { st: 'off' } } } } });
      const [client, c] = customerByNid(nid);
      if (c) { c.online = false; customerOnline(client, c, false); }
      publishNodes();
    }
  } else if (e.event === 'recv') {
    let m;
    try { m = JSON.parse(e.text); } catch (err) { return; }
    if (m && typeof m.key === 'string') state.secrets.add(m.key);
    if (m && m._ === 'node_info') {
      const addr = m.info && m.info.node && m.info.node.addr;
      if (addr && typeof addr === 'object')
        log('hub node_info', { nid: state.hubSessions.get(e.id), diff: !!(m.info && m.info.diff), addr });
      customerListens(state.hubSessions.get(e.id), m);
      reachedOverQuic(state.hubSessions.get(e.id), m);
    }
    if (m && ['uchannel_open', 'uchannel_add', 'uchannel_gend'].includes(m._)) log('hub recv', m);
    // A UDP channel's answer names the endpoint its node learnt from the STUN server; "nid"
    // is the node that answered (first, so that a search for a login's closing '"nid":N}'
    // does not count it).
    else if (m && m._ && m._.startsWith('chan_') && m._e && m._e !== 'ack')
      log('hub recv', { nid: state.hubSessions.get(e.id), _: m._, chid: m.chid, _e: m._e, addr: m.addr });
  } else if (e.event === 'channel' || e.event === 'relay_pair' || e.event === 'tls_error' || e.event === 'dial') {
    if (e.event === 'channel' && e.ok && e.chid) state.channels.add(e.chid);
    log('hub ' + e.event, e);
  } else if (e.event === 'sent') {
    let m;
    try { m = JSON.parse(e.text); } catch (err) { return; }
    if (m && (m._ === 'chan_use' || m._ === 'chan_stop' || (m._ && m._.startsWith('uchannel')))) log('hub sent', m);
  }
}

// A customer's "node_info" with its addresses: the port it listens on (the same on every
// address) becomes its loopback address in the directory, and the node is announced.
function customerListens(nid, m) {
  const [, c] = customerByNid(nid);
  const addr = m.info && m.info.node && m.info.node.addr;
  if (!c || !addr || typeof addr !== 'object') return;
  let port = 0;
  for (const a of Object.keys(addr)) {
    const found = /:(\d+)$/.exec(a);
    if (found) port = Number(found[1]);
  }
  const func = Array.isArray(m.info.node.func) ? m.info.node.func.filter((f) => typeof f === 'string') : c.func;
  const funcChanged = JSON.stringify(func) !== JSON.stringify(c.func);
  c.func = func;
  if (!port || (c.listening && port === c.p2p)) {
    if (funcChanged && c.listening && CUSTOMER_QUIC) publishNodes();
    return;
  }
  const first = !c.listening;
  c.p2p = port;
  c.listening = true;
  log('customer listens', { nid, port, func: c.func || [] });
  // Announced in the chat once its record reads online (publishNodes).
  if (first) c.announce = true;
  publishNodes();
  if (first && CUSTOMER_QUIC) setTimeout(() => { c.probeWaitOver = true; publishNodes(); }, 10000);
}

// A node's report of the other nodes it reached over QUIC ("quic": {nid: true}); with
// --customer-quic a customer reached so is announced online.
function reachedOverQuic(reporter, m) {
  const quic = m.info && m.info.node && m.info.node.quic;
  if (!quic || typeof quic !== 'object') return;
  let added = false;
  for (const [nid, up] of Object.entries(quic)) {
    if (up && nid !== reporter && !state.quicReached.has(nid)) { state.quicReached.add(nid); added = true; }
  }
  if (added && CUSTOMER_QUIC) publishNodes();
}

// ---- the customer stand-in ----

let customerDisplay = CUSTOMER_DISPLAY;
let customerScreenReady = null;

// The customer's display: the one given, else a private Xvfb started once.
function customerScreen() {
  if (!customerScreenReady) {
    customerScreenReady = customerDisplay ? Promise.resolve(customerDisplay) : startCustomerXvfb().then((display) => {
      customerDisplay = display;
      if (CUSTOMER_MONITORS > 1) splitScreen(display, CUSTOMER_MONITORS);
      log('customer screen', { display, monitors: CUSTOMER_MONITORS });
      return display;
    });
  }
  return customerScreenReady;
}

// A private Xvfb as a child of this service like the stand-ins, so that stopping waits for
// it. With -displayfd it picks a free display and writes its number to descriptor 3.
function startCustomerXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = startChild('xvfb', ['Xvfb', '-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp',
      '-noreset'], { fd3: true });
    xvfb.last = true;
    const timer = setTimeout(() => reject(new Error('Xvfb did not start within 10 s (see logs/xvfb.log)')), 10000);
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (!text.endsWith('\n')) return;
      clearTimeout(timer);
      resolve(':' + text.trim());
    });
    xvfb.on('exit', () => { clearTimeout(timer); reject(new Error('Xvfb ended (see logs/xvfb.log)')); });
  });
}

// n RandR monitors side by side on the display's one screen; the first takes the screen's
// output, so the output's own whole-screen monitor goes.
function splitScreen(display, n) {
  const xrandr = (args) => execFileSync('xrandr', ['--display', display, ...args], { encoding: 'utf8' });
  const query = xrandr([]);
  const size = /current (\d+) x (\d+)/.exec(query);
  const output = /^(\S+) connected/m.exec(query);
  if (!size || !output) throw new Error('xrandr shows no screen size or output on ' + display);
  const w = Math.floor(Number(size[1]) / n), h = Number(size[2]);
  for (let i = 0; i < n; ++i)
    xrandr(['--setmonitor', 'customer-' + (i + 1), w + '/0x' + h + '/0+' + (i * w) + '+0', i === 0 ? output[1] : 'none']);
}

function settingsFor(extra) {
  return Object.assign({
    server_host: HOST_NAME,
    // Links may name the service's own domain and this run's services.
    allowed_servers: ['*.veltrane.net', HOST_NAME],
    hub_port: String(state.ports.hub),
    chat_port: String(state.ports.chat),
    qc_backend_host: 'https://' + HOST_NAME,
    qc_backend_port: state.ports.backend,
    qc_link_domain: HOST_NAME,
    stun_addr: HOST + ':' + state.ports.stun,
    tls_ca_file: path.join(DIR, 'ca', 'ca.pem'),
    // No feed when the services live in another network namespace (the feed is served by
    // this process, which stays outside it): update checks are then off.
    update_feed_url: state.ports.updates ? 'https://' + HOST_NAME + ':' + state.ports.updates + '/updates/feed.json' : '',
    update_extra_keys: [updateKeyBase64()],
    p2p_port: '0',   // a free port of the system's choice
    gui_log_level: 3,
  }, extra || {});
}

// Folders of one program's run: settings, logs, data and runtime stay under root.
function programFolders(root, settings) {
  const env = {
    VN_CONFIG_HOME: path.join(root, 'config'),
    XDG_CONFIG_HOME: path.join(root, 'config', 'xdg'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    // Named outright, so that a program running as root logs here too, not in the
    // machine's shared logs folder.
    VN_LOG_DIR: path.join(root, 'state', 'VN2', 'logs'),
    VN_SECRETS_BACKEND: 'file',
  };
  for (const d of Object.values(env)) if (d.startsWith('/')) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  // The user's scope, and the machine-wide one that a program running as root reads
  // ($VN_CONFIG_HOME/system).
  for (const folder of [env.VN_CONFIG_HOME, path.join(env.VN_CONFIG_HOME, 'system')]) {
    const file = path.join(folder, 'com.veltrane.operator.json');
    let old = {};
    try { old = JSON.parse(fs.readFileSync(file, 'utf8')); } catch (e) { /* new */ }
    // Log settings chosen by hand in an earlier run stay.
    const kept = {};
    for (const k of ['gui_log_level', 'gui_log_stderr']) if (k in old) kept[k] = old[k];
    writePrivate(file, JSON.stringify(Object.assign(old, settings, kept), null, 2) + '\n');
  }
  return env;
}

async function startCustomer(client, token) {
  if (!CUSTOMER_BIN) { log('no customer program: the link waits for a customer', { client }); return; }
  const existing = state.customers.get(client);
  // One customer program per client: a start still waiting for its screen or port counts.
  if ((existing && existing.child) || state.starting.has(client)) return;
  state.starting.add(client);
  let display, p2p;
  try {
    display = await customerScreen();
    p2p = await freePort('tcp');
  } finally {
    state.starting.delete(client);
  }
  const nid = String(2000 + client);
  const c = { nid, token, p2p, listening: false, online: false, child: null };
  state.customers.set(client, c);
  state.secrets.add(token);
  state.hubTokens[token] = nid;
  send(hub, { cmd: 'config', add_tokens: { [token]: nid } });
  const root = path.join(DIR, 'customer-' + client);
  const env = programFolders(root, settingsFor({ p2p_port: String(p2p) }));
  env.DISPLAY = display;
  // It reports the kinds of its channels to the operator's node.
  const argv = [...inNetns(CUSTOMER_NETNS), CUSTOMER_BIN, '--token-stdin', '--peer', OPERATOR_NID];
  if (!CUSTOMER_DISPLAY) argv.push('--draw');  // a private screen is black until drawn on
  // A hostile customer misbehaves on its channels as customer-N/hostile says.
  if (flag('hostile')) argv.push('--hostile', path.join(root, 'hostile'));
  c.child = startChild('customer-' + client, argv, { env, stdin: true });
  c.child.stdin.write(token + '\n');
  c.child.stdin.end();
  c.child.on('exit', () => { c.child = null; });
  log('customer started', { client, nid, p2p, display });
}

// ---- the chat: the customer's side ----

let chat;

async function startChat() {
  const c = await startService('chat', 'chat-server.js', [], onChatEvent, state.ports.chat);
  chat = c.child;
  state.ports.chat = c.event.port;
}

function push(socket, event, json) { send(chat, { cmd: 'push', id: socket, event, json: Object.assign({ _: event }, json) }); }

function nodeInfo(client) {
  const c = state.customers.get(client);
  if (!c) return [];
  return [{
    nid: Number(c.nid), client_id: client, name: 'Customer PC ' + client, status: c.online ? 'online' : 'offline',
    system: { ver: '1.0', os: 'Linux', vnum: '1' }, display: { 0: { name: 'Screen', w: 1280, h: 1024 } },
    permit: { new: { view: true, ctrl: true } },
  }];
}

function addMessage(client, author, text, type) {
  const m = { client_id: client, type: type || 'msg', msg: text, author_id: author, msg_id: ++state.msgId,
              ts: Math.floor(Date.now() / 1000) };
  const c = state.customers.get(client);
  if (c) m.nid = Number(c.nid);
  if (!state.messages.has(client)) state.messages.set(client, []);
  state.messages.get(client).push(m);
  for (const [socket, op] of state.operators) if (op.client === client) push(socket, 'new_msg', m);
  log('chat message', { client, author, text });
  return m;
}

function customerSays(client, text) { addMessage(client, client, text); }

function allow(socket, op, reason) {
  const c = state.customers.get(op.client);
  if (!c || !c.online) return;
  const answer = state.deny ? 'no_access' : 'allowed';
  log('remote control ' + answer, { client: op.client, nid: c.nid, reason });
  push(socket, 'status_changed', { client_id: op.client, nid: Number(c.nid), status: { [OPERATOR_USER]: answer } });
  op.allowed = true;
  if (!state.deny) return;
  // A refusal as the chat server tells it: the customer's answer as a chat row, and the
  // answer to the request itself, after which an operator of a quick session ends it.
  const req = op.reqId || String(OPERATOR_USER);
  addMessage(op.client, op.client, JSON.stringify({ req, nid: Number(c.nid) }), 'ra_denied');
  push(socket, 'remote_request_choice', { client_id: op.client, req_id: req, func: 'rc', enable: false,
                                           nid: Number(c.nid) });
}

// A quick session ends (the customer closed the page of the link, or an operator ended
// it): its operators hear of it, and the customer's program ends.
function endQuickSessions(client) {
  const ended = new Set();
  for (const [socket, op] of state.operators) {
    if (!op.quick || (client !== undefined && op.client !== client)) continue;
    log('session ended', { client: op.client });
    push(socket, 'session_status', { client_id: op.client, status: 'end' });
    // A customer who opens a later link of the client is greeted again.
    op.greeted = false;
    op.allowed = false;
    ended.add(op.client);
  }
  for (const ended_client of ended) {
    const c = state.customers.get(ended_client);
    if (c && c.child) {
      c.leaving = true;
      c.child.kill('SIGTERM');
    }
  }
}

// A customer came online or went: operators of that client hear of it.
function customerOnline(client, c, online) {
  for (const [socket, op] of state.operators) {
    if (op.client !== client) continue;
    push(socket, 'node_changed', { client_id: client, nid: Number(c.nid), status: online ? 'online' : 'offline',
                                   info: nodeInfo(client)[0] });
    if (online) greet(socket, op);
  }
}

function greet(socket, op) {
  const c = state.customers.get(op.client);
  if (!c || !c.online || op.greeted) return;
  op.greeted = true;
  // The customer who opened a quick-connect link has joined: the chat server starts the
  // session with the operator who made the link.
  if (op.quick) push(socket, 'session_status', { client_id: op.client, status: 'start' });
  setTimeout(() => {
    customerSays(op.client, 'Hello! Thank you for helping me.');
    // A launch link stands for a request the operator already made.
    if (!op.quick && !op.allowed) setTimeout(() => allow(socket, op, 'launch link'), 300);
  }, 300);
}

function onChatEvent(e) {
  if (e.event === 'disconnect') { state.operators.delete(e.id); log('chat disconnect', e); return; }
  if (e.event === 'connection') { log('chat connection', { id: e.id }); return; }
  if (e.event !== 'recv') return;
  const socket = e.id, data = e.data && typeof e.data === 'object' ? e.data : {};
  const reply = (members) => push(socket, e.name, Object.assign({ _t: data._t }, members));
  if (data.token) state.secrets.add(String(data.token));
  log('chat recv', { id: socket, name: e.name, data });
  const op = state.operators.get(socket);
  switch (e.name) {
    case 'hello': {
      const client = Number(data.client_id) || 0;
      const quick = !(state.customers.get(client) && client === LINK_CLIENT);
      state.operators.set(socket, { client, quick, greeted: false, allowed: false });
      reply({ _e: 'ok', user_id: OPERATOR_USER, company_name: 'Local service', name: 'Operator' });
      greet(socket, state.operators.get(socket));
      break;
    }
    case 'get_client_info': {
      const client = Number(data.client_id) || 0;
      reply({ _e: 'ok', client_id: client, name: 'Customer ' + client, nodes_info: nodeInfo(client),
              operators: [{ user_id: OPERATOR_USER, name: 'Operator' }] });
      break;
    }
    case 'get_nodes_info':
      reply({ _e: 'ok', client_id: Number(data.client_id) || 0, nodes_info: nodeInfo(Number(data.client_id) || 0) });
      break;
    case 'get_history': {
      const client = Number(data.client_id) || 0;
      // Oldest first, as the chat server sends a history: the client turns it round itself.
      reply({ _e: 'ok', client_id: client, messages: state.messages.get(client) || [] });
      break;
    }
    case 'send_msg': {
      if (!op || typeof data.msg !== 'string') break;
      addMessage(op.client, OPERATOR_USER, data.msg);
      setTimeout(() => customerSays(op.client, 'You wrote: ' + data.msg), 200);
      break;
    }
    case 'remote_request':
      reply({ _e: 'ok' });
      if (op && typeof data.req_id === 'string' && data.req_id) op.reqId = data.req_id;
      if (op) allow(socket, op, 'request');
      break;
    case 'end_session':
      reply({ _e: 'ok' });
      if (op && op.quick) endQuickSessions(op.client);
      break;
    case 'delete_msg':
    case 'remote_request_choice':
      reply({ _e: 'ok' });
      break;
    default:
      break;
  }
}

// ---- the backend ----

let backend;

function onBackendEvent(e) {
  if (e.event === 'link') {
    const token = String(e.link).slice(String(e.link).indexOf('token=') + 6);
    log('customer link made', { client: e.client });
    state.links.set(token, e.client);
    state.newestLink.set(e.client, token);
    if (flag('customer-waits')) return;
    // The customer opens the link a moment later, unless one is already there.
    const c = state.customers.get(e.client);
    if (!c || !c.child || c.leaving) setTimeout(() => openLink(e.client, token), 1000);
  } else if (e.event === 'account') {
    // An operator account the backend made: its token logs in to the hub as a node of its own.
    const token = String(e.token);
    if (Object.prototype.hasOwnProperty.call(state.hubTokens, token)) return;
    const nid = String(state.nextOperatorNid++);
    state.secrets.add(token);
    state.hubTokens[token] = nid;
    send(hub, { cmd: 'config', add_tokens: { [token]: nid } });
    log('operator account', { nid });
  } else if (e.event === 'recv') {
    if (e.data && e.data.auth) state.secrets.add(String(e.data.auth));
    log('backend recv', { name: e.name, data: e.data });
  }
}

// The customer of the client opens a link. A customer whose session just ended is let go
// first: the link is opened once its program has ended. Only the client's newest link opens:
// a link the operator renewed, or that a later link replaced, is retired.
function openLink(client, token) {
  if (state.newestLink.get(client) !== token) {
    log('link retired: not opened', { client });
    return;
  }
  const c = state.customers.get(client);
  if (c && c.child && c.leaving) {
    c.child.once('exit', () => openLink(client, token));
    return;
  }
  startCustomer(client, token).catch((err) => log('customer failed', String(err)));
}

// ---- update feed ----

// The run's signing key: made at start, never written anywhere.
const updateKey = crypto.generateKeyPairSync('ed25519');
// The raw 32-byte public key: the end of its SubjectPublicKeyInfo.
function updateKeyBase64() {
  return updateKey.publicKey.export({ type: 'spki', format: 'der' }).subarray(-32).toString('base64');
}

// The bytes the signature covers; the program checks the same text.
function signedFeedText(e) {
  return 'veltrane-update-feed-v2\n' + e.platform + '\n' + e.channel + '\n' + e.expires + '\n' + e.version + '\n' +
    e.size + '\n' + e.sha256 + '\n' + e.url + '\n' + e.notes;
}

// A feed for the build's platform and channel, valid for a week.
function publishUpdate(file, version, platform, channel) {
  if (!platform || !channel) throw new Error('publish-update needs the platform and the channel');
  if (!state.updates) throw new Error('this run serves no update feed (--netns)');
  const dir = path.join(DIR, 'updates');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const name = 'veltrane-operator-' + version + '.tar.gz';
  fs.copyFileSync(file, path.join(dir, name));
  const bytes = fs.readFileSync(path.join(dir, name));
  const e = {
    version,
    size: bytes.length,
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    url: 'https://' + HOST_NAME + ':' + state.ports.updates + '/updates/' + name,
    notes: 'Version ' + version + ' of the local run.\n- The build you have, offered as a newer version.',
    platform,
    channel,
    expires: Math.floor(Date.now() / 1000) + 7 * 24 * 60 * 60,
  };
  e.signature = crypto.sign(null, Buffer.from(signedFeedText(e)), updateKey.privateKey).toString('base64');
  writePrivate(path.join(dir, 'feed.json'), JSON.stringify(e, null, 2) + '\n');
  log('update published', { version, size: e.size });
}

// Serves updates/ (feed and packages) over HTTPS with the run's server certificate.
function startUpdates() {
  const dir = path.join(DIR, 'updates');
  const server = https.createServer({
    cert: fs.readFileSync(path.join(DIR, 'ca', 'server.pem')),
    key: fs.readFileSync(path.join(DIR, 'ca', 'server.key')),
  }, (req, res) => {
    const m = /^\/updates\/([A-Za-z0-9._-]+)$/.exec(req.url);
    const file = m && m[1] !== '.' && m[1] !== '..' ? path.join(dir, m[1]) : '';
    log('updates get', { path: req.url });
    if (!file || !fs.existsSync(file)) { res.writeHead(404, { 'Content-Length': 0 }); res.end(); return; }
    res.writeHead(200, { 'Content-Length': fs.statSync(file).size });
    fs.createReadStream(file).pipe(res);
  });
  state.updates = server;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, HOST, () => { state.ports.updates = server.address().port; resolve(); });
  });
}

// ---- control ----

function controlCommand(line) {
  const [cmd, ...rest] = line.trim().split(' ');
  const text = rest.join(' ');
  log('control', { cmd });
  if (cmd === 'say') {
    for (const client of new Set([...state.operators.values()].map((o) => o.client))) customerSays(client, text);
  } else if (cmd === 'deny') {
    state.deny = true;
  } else if (cmd === 'allow') {
    state.deny = false;
    for (const [socket, op] of state.operators) allow(socket, op, 'control');
  } else if (cmd === 'restart-hub' || cmd === 'restart-chat') {
    restart(cmd.slice(8)).catch((err) => { log('restart failed', String(err)); stopAll(1); });
  } else if (cmd === 'revoke') {
    for (const chid of state.channels) send(hub, { cmd: 'stop', chid, st: 'revoke' });
    state.channels.clear();
  } else if (cmd === 'kill-customer') {
    for (const c of state.customers.values()) if (c.child) c.child.kill('SIGKILL');
  } else if (cmd === 'open') {
    // The link as the operator handed it on: only a link the backend made opens.
    const at = text.indexOf('token=');
    const token = at >= 0 ? text.slice(at + 6).trim() : '';
    const client = state.links.get(token);
    if (client === undefined) { log('open: not a customer link of this service'); return; }
    log('customer opens the link', { client });
    openLink(client, token);
  } else if (cmd === 'end-session') {
    // The customer closes the page of the link.
    endQuickSessions();
  } else if (cmd === 'publish-update') {
    try { publishUpdate(rest[0], rest[1], rest[2], rest[3]); } catch (err) { log('publish-update failed', String(err)); }
  } else if (cmd === 'stop') {
    stopAll(0);
  }
}

function openControl() {
  const fifo = path.join(DIR, 'control');
  fs.rmSync(fifo, { force: true });
  execFileSync('mkfifo', ['-m', '600', fifo]);
  // Opened for reading and writing: the pipe never reaches its end between writers. Read as
  // a socket (polled), not as a file: a file read would block a worker thread of Node's
  // pool, and the process cannot exit while one does.
  const fd = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const stream = new net.Socket({ fd, readable: true, writable: false });
  readline.createInterface({ input: stream }).on('line', controlCommand);
  state.control = stream;
}

// ---- start and stop ----

function stopAll(code) {
  if (state.stopping) return;
  state.stopping = true;
  log('stopping');
  if (state.control) state.control.destroy();
  if (state.updates) state.updates.close();
  // In two waves: the programs, then the X server they show on (c.last); each wave waits
  // for its children's exit (reaped by Node) up to 5 s, then kills what is left.
  const signal = (last, sig) => {
    for (const c of state.children) if (!!c.last === last) { try { c.kill(sig); } catch (e) { /* gone */ } }
  };
  const wave = (last, then) => {
    signal(last, 'SIGTERM');
    const deadline = Date.now() + 5000;
    const wait = () => {
      const left = state.children.filter((c) => !!c.last === last || (last && !c.last));
      if (left.length === 0) { then(); return; }
      if (Date.now() > deadline) signal(last, 'SIGKILL');
      setTimeout(wait, 20);
    };
    wait();
  };
  wave(false, () => wave(true, () => {
    for (const f of ['service.json', 'control']) fs.rmSync(path.join(DIR, f), { force: true });
    log('stopped');
    serviceLog.end(() => process.exit(code));
  }));
}

let operatorToken = '';

async function main() {
  process.on('SIGTERM', () => stopAll(0));
  process.on('SIGINT', () => stopAll(0));
  fs.rmSync(path.join(DIR, 'service.json'), { force: true });
  log('starting', { dir: DIR });
  makeCertificates();
  operatorToken = crypto.randomBytes(16).toString('hex');
  state.secrets.add(operatorToken);

  state.hubTokens[operatorToken] = OPERATOR_NID;
  // The stand-ins and the customer's X server start side by side: each Node program takes
  // a moment to load. (A failure of the X server is reported where it is awaited below.)
  if (CUSTOMER_BIN) customerScreen().catch(() => {});
  const [, , b] = await Promise.all([startHub(), startChat(),
    startService('backend', 'backend-server.js', ['--link-host', HOST_NAME], onBackendEvent)]);
  backend = b.child;
  state.ports.backend = b.event.port;

  state.ports.stun = await freePort('udp');
  const turn = startChild('stun', [...inNetns(SERVICE_NETNS), 'turnserver', '-n', '--stun-only', '--no-tls',
    '--no-dtls', '--no-cli',
    '--listening-ip', HOST, '--listening-port', String(state.ports.stun), '--userdb',
    path.join(DIR, 'logs', 'turndb'), '--pidfile', path.join(DIR, 'logs', 'turn.pid'), '--log-file', 'stdout',
    '--simple-log']);
  turn.essential = true;
  if (!SERVICE_NETNS) await startUpdates();

  const operatorEnv = programFolders(path.join(DIR, 'operator'), settingsFor());
  writePrivate(path.join(DIR, 'operator.env'),
    Object.entries(operatorEnv).map(([k, v]) => k + '=' + v).join('\n') + '\n');
  const link = 'veltrane://server=' + HOST_NAME + '&token=' + operatorToken + '&client_id=' + LINK_CLIENT +
               '&request_id=' + OPERATOR_USER + '&client_nid=' + (2000 + LINK_CLIENT);
  writePrivate(path.join(DIR, 'link'), link + '\n');
  openControl();
  if (CUSTOMER_BIN) await customerScreen();
  if (flag('link-customer')) await startCustomer(LINK_CLIENT, crypto.randomBytes(16).toString('hex'));
  writePrivate(path.join(DIR, 'service.json'), JSON.stringify({
    pid: process.pid, ports: state.ports, pids: state.pids, ca: path.join(DIR, 'ca', 'ca.pem'),
    operator: operatorEnv, customer_display: customerDisplay || null,
  }, null, 2) + '\n');
  log('ready', { ports: state.ports });
  process.stdout.write('ready ' + DIR + '\n');
}

main().catch((err) => {
  log('failed', String(err && err.stack || err));
  process.stderr.write('local service: ' + String(err && err.message || err) + '\n');
  stopAll(1);
});

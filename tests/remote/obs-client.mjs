// A real obs-websocket 5 client, obs-websocket-js, driving ORBELLE's remote
// control the way Stream Deck-style tools do. Run by the remote tests:
//   ORBELLE_OBS_ENCODING=json|msgpack node obs-client.mjs MODE URL PASSWORD
// Each step prints one line "step NAME ok ..." or ends with "FAILED: why"
// and status 1. Every wait is bounded.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(process.env.ORBELLE_NODE_MODULES + '/');
// Under Node the package speaks MessagePack unless its JSON build is asked
// for: ORBELLE_OBS_ENCODING picks one.
const encoding = process.env.ORBELLE_OBS_ENCODING || 'msgpack';
const { OBSWebSocket } = require(`obs-websocket-js/${encoding}`);
const WebSocket = require('ws');

const [mode, url, password] = process.argv.slice(2);
const kWait = 60_000;

function step(name, detail = '') {
  console.log(`step ${name} ok ${detail}`.trim());
}

function within(ms, promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The next StreamStateChanged of `obs` whose state is `state`.
function streamState(obs, state) {
  return within(kWait, new Promise((resolve) => {
    const on = (e) => {
      if (e.outputState === state) {
        obs.off('StreamStateChanged', on);
        resolve(e);
      }
    };
    obs.on('StreamStateChanged', on);
  }), state);
}

async function connected(pw = password) {
  const obs = new OBSWebSocket();
  const hello = await within(kWait, obs.connect(url, pw, { rpcVersion: 1 }), 'identification');
  return { obs, hello };
}

async function main() {
  const { obs, hello } = await connected();
  assert.equal(hello.negotiatedRpcVersion, 1);
  step('connect', `rpc=${hello.negotiatedRpcVersion}`);

  const version = await obs.call('GetVersion');
  assert.equal(version.rpcVersion, 1);
  for (const r of ['GetVersion', 'GetStats', 'GetStreamStatus', 'StartStream', 'StopStream',
                   'ToggleStream', 'GetRecordStatus'])
    assert.ok(version.availableRequests.includes(r), r);
  assert.match(version.obsVersion, /^ORBELLE /);
  step('GetVersion', version.obsVersion);

  const second = await connected();
  step('second-client');

  const idle = await obs.call('GetStreamStatus');
  assert.equal(idle.outputActive, false);

  const started = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STARTED');
  const startedSecond = streamState(second.obs, 'OBS_WEBSOCKET_OUTPUT_STARTED');
  const starting = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STARTING');
  await obs.call('StartStream');
  await starting;
  const e = await started;
  assert.equal(e.outputActive, true);
  await startedSecond;
  step('StartStream', 'StreamStateChanged STARTING, STARTED (both clients)');

  await assert.rejects(obs.call('StartStream'), (err) => err.code === 500);
  step('StartStream-again', 'refused with 500');

  // Live: the bytes grow while the pictures go out.
  let status;
  for (let i = 0; i < 600; ++i) {
    status = await obs.call('GetStreamStatus');
    if (status.outputBytes > 0 && status.outputTotalFrames > 0) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(status.outputActive, true);
  assert.equal(status.outputReconnecting, false);
  assert.ok(status.outputBytes > 0, 'bytes sent');
  assert.ok(status.outputTotalFrames > 0, 'pictures sent');
  assert.match(status.outputTimecode, /^\d\d:\d\d:\d\d\.\d\d\d$/);
  step('GetStreamStatus', `bytes=${status.outputBytes} frames=${status.outputTotalFrames}`);

  const stats = await obs.call('GetStats');
  assert.equal(typeof stats.cpuUsage, 'number');
  assert.ok(stats.memoryUsage > 0);
  assert.ok(stats.webSocketSessionIncomingMessages > 0);
  step('GetStats', `memory=${stats.memoryUsage.toFixed(1)}MB`);

  const record = await obs.call('GetRecordStatus');
  assert.equal(record.outputActive, false);
  step('GetRecordStatus');

  await assert.rejects(obs.call('GetSceneList'), (err) => err.code === 204);
  step('unknown-request', 'refused with 204');

  const health = within(kWait, new Promise((resolve) => {
    obs.on('VendorEvent', (v) => {
      if (v.vendorName === 'orbelle' && v.eventType === 'Health') resolve(v.eventData);
    });
  }), 'health event');
  const h = await health;
  assert.equal(h.state, 'live');
  step('health-event', `bytes=${h.outputBytes}`);

  const stopping = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STOPPING');
  const stopped = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STOPPED');
  await obs.call('StopStream');
  await stopping;
  await stopped;
  step('StopStream', 'StreamStateChanged STOPPING, STOPPED');

  await assert.rejects(obs.call('StopStream'), (err) => err.code === 501);
  const on = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STARTED');
  const toggled = await obs.call('ToggleStream');
  assert.equal(toggled.outputActive, true);
  await on;
  const down = streamState(obs, 'OBS_WEBSOCKET_OUTPUT_STOPPED');
  const off = await obs.call('ToggleStream');
  assert.equal(off.outputActive, false);
  await down;
  step('ToggleStream');

  await second.obs.disconnect();
  await obs.disconnect();
}

async function refused() {
  const { obs } = await connected();
  await assert.rejects(obs.call('StartStream'), (err) => {
    assert.equal(err.code, 702);
    console.log(`refusal: ${err.message}`);
    return true;
  });
  step('refused-start');
  await obs.disconnect();
}

async function wrongPassword() {
  const obs = new OBSWebSocket();
  await assert.rejects(within(kWait, obs.connect(url, password + 'x', { rpcVersion: 1 }),
                              'refusal'),
                       (err) => { assert.equal(err.code, 4009); return true; });
  step('wrong-password', 'closed with 4009');
  const none = new OBSWebSocket();
  await assert.rejects(within(kWait, none.connect(url, undefined, { rpcVersion: 1 }), 'refusal'),
                       (err) => { assert.equal(err.code, 4009); return true; });
  step('no-password', 'closed with 4009');
}

// A raw socket: what it sends, and the close code it gets.
function rawClose(send, protocol = 'obswebsocket.json') {
  return within(kWait, new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocol);
    let hello = false;
    ws.on('message', () => {
      if (!hello) {
        hello = true;
        send(ws);
      }
    });
    ws.on('close', (code) => resolve(code));
    ws.on('error', () => {});
  }), 'close');
}

async function garbage() {
  const cases = [
    ['not-json', (ws) => ws.send('{this is not json'), 4002],
    ['binary', (ws) => ws.send(Buffer.from([1, 2, 3])), 4002],
    ['msgpack-garbage', (ws) => ws.send(Buffer.from([0xc1, 0xff])), 4002, 'obswebsocket.msgpack'],
    ['msgpack-text', (ws) => ws.send('{"op":1}'), 4002, 'obswebsocket.msgpack'],
    ['msgpack-cut-short', (ws) => ws.send(Buffer.from([0xdf, 0xff, 0xff, 0xff, 0xff])), 4002,
     'obswebsocket.msgpack'],
    ['no-op', (ws) => ws.send(JSON.stringify({ d: {} })), 4006],
    ['request-before-identify',
     (ws) => ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetVersion', requestId: '1' } })),
     4007],
    ['old-protocol', (ws) => ws.send(JSON.stringify({ 'request-type': 'GetVersion' })), 4010],
    ['wrong-rpc', (ws) => ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 9 } })), 4010],
    ['oversized', (ws) => ws.send('x'.repeat(200 * 1024)), 1009],
  ];
  for (const [name, send, code, protocol] of cases) {
    const got = await rawClose(send, protocol);
    assert.equal(got, code, name);
    step(`garbage-${name}`, `closed with ${got}`);
  }
  // The server is still there and answers.
  const { obs } = await connected();
  await obs.call('GetVersion');
  step('still-answers');

  // Past the rate cap, requests are answered with a refusal, not served;
  // a client that keeps on is closed.
  // The fixture lets 10 through at once and 5 a second after: of 15 sent
  // together, some are refused, all are answered.
  const answers = await Promise.allSettled(
      Array.from({ length: 15 }, () => obs.call('GetVersion')));
  const refusedCount = answers.filter((a) => a.status === 'rejected' && a.reason.code === 702).length;
  assert.ok(refusedCount > 0, 'some refused');
  // A client that keeps on is closed. (The package leaves the calls the
  // close cut short unanswered.)
  const closed = new Promise((resolve) => obs.once('ConnectionClosed', (e) => resolve(e.code)));
  for (let i = 0; i < 100; ++i) obs.call('GetVersion').catch(() => {});
  // 4011, or 1006 when the close frame is lost to the requests still
  // coming in (the server's log says which it sent).
  const code = await within(kWait, closed, 'close');
  assert.ok(code === 4011 || code === 1006, `closed with ${code}`);
  step('rate-cap', `${refusedCount} of 15 refused; more, and closed (${code})`);

  // The fixture allows two clients: a third is turned away.
  const { obs: one } = await connected();
  const { obs: two } = await connected();
  const third = new OBSWebSocket();
  await assert.rejects(within(kWait, third.connect(url, password, { rpcVersion: 1 }), 'refusal'),
                       (err) => { assert.equal(err.code, 1008); return true; });
  step('too-many-clients', 'closed with 1008');
  await two.disconnect();
  await one.disconnect();
}

// For the benchmark: requests answered a second, ORBELLE_CLIENTS clients
// each asking ORBELLE_REQUESTS times, one answer awaited before the next.
async function rate() {
  const clients = Number(process.env.ORBELLE_CLIENTS || 1);
  const count = Number(process.env.ORBELLE_REQUESTS || 5000);
  const all = await Promise.all(Array.from({ length: clients }, () => connected()));
  const t0 = process.hrtime.bigint();
  await Promise.all(all.map(async ({ obs }) => {
    for (let i = 0; i < count; ++i) await obs.call('GetStreamStatus');
  }));
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`requests ${clients}x${count} in ${s.toFixed(3)} s: ` +
              `${(clients * count / s).toFixed(0)} per second`);
  await Promise.all(all.map(({ obs }) => obs.disconnect()));
}

// For the benchmark: ORBELLE_CLIENTS clients connected, listening to every
// event, until the process is ended.
async function hold() {
  const clients = Number(process.env.ORBELLE_CLIENTS || 4);
  const all = await Promise.all(Array.from({ length: clients }, () => connected()));
  let events = 0;
  for (const { obs } of all) obs.on('VendorEvent', () => ++events);
  console.log(`holding ${clients} clients`);
  process.on('SIGTERM', () => {
    console.log(`events ${events}`);
    process.exit(0);
  });
  await new Promise(() => {});
}

// The recording that follows the broadcast: its events and its status.
async function record() {
  const { obs } = await connected();
  const recordState = (state) => within(kWait, new Promise((resolve) => {
    const on = (e) => {
      if (e.outputState === state) {
        obs.off('RecordStateChanged', on);
        resolve(e);
      }
    };
    obs.on('RecordStateChanged', on);
  }), `recording ${state}`);
  const started = recordState('OBS_WEBSOCKET_OUTPUT_STARTED');
  await obs.call('StartStream');
  const e = await started;
  assert.equal(e.outputActive, true);
  assert.match(e.outputPath, /\.mkv$/);
  step('RecordStateChanged-started', e.outputPath);
  let status;
  for (let i = 0; i < 600; ++i) {
    status = await obs.call('GetRecordStatus');
    if (status.outputBytes > 0) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(status.outputActive, true);
  assert.ok(status.outputBytes > 0);
  step('GetRecordStatus', `bytes=${status.outputBytes}`);
  const stopped = recordState('OBS_WEBSOCKET_OUTPUT_STOPPED');
  await obs.call('StopStream');
  const s = await stopped;
  assert.equal(s.outputActive, false);
  step('RecordStateChanged-stopped');
  await obs.disconnect();
}

// ExitStarted reaches a listening client before the server goes.
async function exit() {
  // Listening before the connection: the server tells the exit as soon as
  // the client is identified.
  const obs = new OBSWebSocket();
  const exited = within(kWait, new Promise((resolve) => obs.once('ExitStarted', resolve)),
                        'ExitStarted');
  const closed = within(kWait, new Promise((resolve) => obs.once('ConnectionClosed',
                                                                 (e) => resolve(e.code))), 'close');
  await within(kWait, obs.connect(url, password, { rpcVersion: 1 }), 'identification');
  await exited;
  step('ExitStarted');
  step('closed', `with ${await closed}`);
}

const modes = { exit, record, main, refused, 'wrong-password': wrongPassword, garbage, rate, hold };
modes[mode]().then(() => process.exit(0), (err) => {
  console.log(`FAILED: ${err.stack || err}`);
  process.exit(1);
});

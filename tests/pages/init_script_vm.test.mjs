// The init script's failure path, which a real page cannot reach: a message channel that throws. The
// script runs in a bare JavaScript realm with a fake window whose event dispatch fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const INIT = readFileSync(path.join(process.env.PAGES_FIXTURES, 'init.js'), 'utf8');

function realm() {
  const warnings = [];
  const timers = new Map();
  let nextTimer = 1;
  class FakeTarget {
    dispatchEvent() {
      throw new Error('the channel is gone');
    }
  }
  class FakeEvent {
    constructor(type, init) {
      this.type = type;
      this.detail = init.detail;
    }
  }
  const sandbox = {
    EventTarget: FakeTarget,
    CustomEvent: FakeEvent,
    document: new FakeTarget(),
    console: { warn: (...args) => warnings.push(args.map(String).join(' ')) },
    setTimeout: (fn, ms) => {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearTimeout: (id) => timers.delete(id),
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('globalThis.window = globalThis; globalThis.top = globalThis;', context);
  const fire = () => {
    for (const [id, timer] of [...timers]) {
      timers.delete(id);
      timer.fn();
    }
  };
  return { context, warnings, timers, fire };
}

test('a request the channel refuses is dropped with a warning; a ticket still settles by its timer', async () => {
  const { context, warnings, timers, fire } = realm();
  vm.runInContext(INIT, context);
  const bridge = vm.runInContext('window.velmoraDesktop', context);
  bridge.pair();
  assert.deepEqual(warnings, ['Velmora app: could not reach the app Error: the channel is gone']);

  const ticket = bridge.ticket();
  assert.equal(warnings.length, 2);
  assert.deepEqual([...timers.values()].map((t) => t.ms), [20000]);
  fire();
  await assert.rejects(ticket, { message: 'The app did not answer.' });
});

test('in a frame the script defines nothing', () => {
  const { context } = realm();
  vm.runInContext('globalThis.top = {};', context);
  vm.runInContext(INIT, context);
  assert.equal(vm.runInContext("'velmoraDesktop' in window || '__velmoraReply' in window || 'Notification' in window", context), false);
});

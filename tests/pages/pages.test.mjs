// The local pages and the init script, as the program makes them (written by page_fixture), in headless
// Chromium. Every request of a page is answered from memory; anything else is refused and counted, so a
// page that reaches for the network fails its test.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const FIXTURES = process.env.PAGES_FIXTURES;
const SHOTS = process.env.PAGES_SCREENSHOTS;
const ORIGIN = 'http://pages.test';
const HOSTILE = '<img src=x onerror=alert(1)>';

const read = (name) => readFileSync(path.join(FIXTURES, name), 'utf8');
const INIT = read('init.js');

// Records what the bridge posts, as the program's forwarder would receive it: the raw JSON texts.
const RECORDER = `(() => {
  const sent = [];
  document.addEventListener('velmora-desktop-message', (event) => sent.push(event.detail));
  Object.defineProperty(window, '__sentForTest', { value: sent });
})();`;

const EXTRA_PAGES = {
  'plain.html': '<!doctype html><title>plain</title><p>plain</p>',
  'frame.html': '<!doctype html><title>frame</title><iframe src="/plain.html"></iframe>',
};

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh user-data-dir of its own.
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
});

// A context with the recorder and the init script, installed as the shell installs them. Pages are loaded
// into one tab per context, to keep the test quick.
async function makeContext({ clock = false, init = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
  const state = { outside: [], problems: [] };
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(ORIGIN + '/')) {
      const name = url.slice(ORIGIN.length + 1);
      const body = EXTRA_PAGES[name] ?? read(name);
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
    }
    state.outside.push(url);
    return route.abort();
  });
  if (clock) await context.clock.install({ time: 0 });
  await context.addInitScript({ content: RECORDER });
  if (init) await context.addInitScript({ content: INIT });
  const page = await context.newPage();
  page.on('pageerror', (error) => state.problems.push('error: ' + error.message));
  page.on('dialog', (dialog) => {
    state.problems.push('dialog: ' + dialog.message());
    dialog.dismiss();
  });
  return { context, page, state };
}

let shared;

async function open(file, { viewport = { width: 960, height: 720 }, tab } = {}) {
  if (!tab) shared ??= await makeContext();
  const { context, page, state } = tab ?? shared;
  state.outside.length = 0;
  state.problems.length = 0;
  await page.setViewportSize(viewport);
  await page.goto(`${ORIGIN}/${file}`);
  const sent = async () => (await page.evaluate(() => window.__sentForTest)).map((text) => JSON.parse(text));
  const rawSent = () => page.evaluate(() => window.__sentForTest.slice());
  const close = async () => {
    assert.deepEqual(state.outside, [], 'the page reached outside');
    assert.deepEqual(state.problems, []);
    if (tab) await context.close();
  };
  return { page, context, sent, rawSent, close };
}

async function visibleCards(page) {
  const cards = [];
  for (const id of ['join', 'connect', 'waiting', 'opening']) {
    if (await page.locator('#' + id).isVisible()) cards.push(id);
  }
  return cards;
}

const text = (page, id) => page.locator('#' + id).textContent();
const run = (page, file) => page.evaluate(read(file));
const focused = (page) => page.evaluate(() => new Promise((done) => setTimeout(() => done(document.activeElement.id), 0)));
const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });

describe('join page', () => {
  test('shows the card and texts of every status row', async () => {
    const { page, close } = await open('root.html');
    const domain = (await page.locator('.domain').textContent()).slice(1);
    assert.match(domain, /^[a-z0-9.-]+$/);

    // No current account: the sign-in form, without "Back".
    assert.deepEqual(await visibleCards(page), ['join']);
    assert.equal(await text(page, 'joinEb'), 'Sign in');
    assert.equal(await text(page, 'joinTitle'), 'Your Velmora');
    assert.equal(await page.locator('#back').isVisible(), false);
    assert.equal(await focused(page), 'name');
    await shot(page, 'join-sign-in');

    await run(page, 'status-connect.js');
    assert.deepEqual(await visibleCards(page), ['connect']);
    assert.equal(await text(page, 'acctEb'), 'acme.' + domain);
    await shot(page, 'join-connect');

    await run(page, 'status-opening.js');
    assert.deepEqual(await visibleCards(page), ['opening']);
    assert.equal(await text(page, 'openEb'), 'acme');
    await shot(page, 'join-opening');

    await run(page, 'status-asking.js');
    assert.deepEqual(await visibleCards(page), ['waiting']);
    assert.equal(await page.locator('#asking').isVisible(), true);
    assert.equal(await page.locator('#shown').isVisible(), false);
    assert.equal(await page.locator('#again').isVisible(), false);
    assert.equal(await text(page, 'acctEb'), 'localhost:4317');
    await shot(page, 'join-asking');

    await run(page, 'status-code.js');
    assert.deepEqual(await visibleCards(page), ['waiting']);
    assert.equal(await page.locator('#asking').isVisible(), false);
    assert.equal(await page.locator('#shown').isVisible(), true);
    assert.equal(await page.locator('#again').isVisible(), true);
    assert.equal(await text(page, 'code'), 'K7Q-2XM');
    await shot(page, 'join-code');

    await run(page, 'status-none.js');
    assert.deepEqual(await visibleCards(page), ['join']);
    await close();
  });

  test('join mode keeps the form, as adding another account', async () => {
    const { page, sent, close } = await open('join.html');
    assert.deepEqual(await visibleCards(page), ['join']);
    assert.equal(await text(page, 'joinEb'), 'Another account');
    assert.equal(await text(page, 'joinTitle'), 'Add a Velmora');
    assert.equal(await page.locator('#back').isVisible(), true);
    assert.equal(await focused(page), 'name');
    await shot(page, 'join-add-account');

    await run(page, 'status-opening.js');
    assert.deepEqual(await visibleCards(page), ['join']);
    await page.click('#back');
    assert.deepEqual(await sent(), [{ t: 'account', name: 'acme' }]);
    await close();
  });

  test('the connect card is focused on its button and its buttons ask the bridge', async () => {
    const { page, sent, close } = await open('connect.html');
    assert.deepEqual(await visibleCards(page), ['connect']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pair');
    await page.click('#pair');
    await page.click('#other');
    await run(page, 'status-code.js');
    await page.click('#again');
    await page.click('#cancel');
    assert.deepEqual(await sent(), [{ t: 'pair' }, { t: 'add_account' }, { t: 'pair_page' }, { t: 'cancel_pairing' }]);
    await close();
  });

  test('a page served while signed in opens', async () => {
    const { page, close } = await open('opening.html');
    assert.deepEqual(await visibleCards(page), ['opening']);
    await close();
  });

  test('an empty name shows the error and sends nothing', async () => {
    const { page, sent, close } = await open('root.html');
    const domain = (await page.locator('.domain').textContent()).slice(1);
    await page.fill('#name', '  \t ');
    await page.click('#go');
    assert.equal(await text(page, 'err'), `Type the name of your Velmora: acme for acme.${domain}.`);
    assert.deepEqual(await sent(), []);
    assert.equal(await page.locator('#go').isEnabled(), true);
    await shot(page, 'join-empty-name');
    await close();
  });

  test('a name is sent trimmed, and a refusal restores the button', async () => {
    const { page, sent, close } = await open('root.html');
    await page.fill('#name', '  acme ');
    await page.press('#name', 'Enter');
    assert.deepEqual(await sent(), [{ t: 'join', name: 'acme' }]);
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await text(page, 'goText'), 'Looking for it…');
    await page.click('#go', { force: true });
    assert.equal((await sent()).length, 1, 'a disabled button sends nothing more');

    await page.evaluate(() => document.body.focus());
    await run(page, 'join-error.js');
    assert.equal(await text(page, 'err'), `“${HOSTILE}” is not the name of a Velmora.\n`);
    assert.equal(await page.locator('#err img').count(), 0);
    assert.equal(await page.locator('#go').isEnabled(), true);
    assert.equal(await text(page, 'goText'), 'Continue');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
    await shot(page, 'join-refused');
    await close();
  });

  test('hostile names and codes show as text', async () => {
    const { page, close } = await open('evil.html');
    const domain = (await page.locator('.domain').textContent()).slice(1);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('main b').count(), 0);
    assert.deepEqual(await visibleCards(page), ['waiting']);
    assert.equal(await text(page, 'code'), '</script><b>bold</b>');
    assert.equal(await text(page, 'acctEb'), HOSTILE + '.' + domain);
    assert.equal(await text(page, 'openEb'), HOSTILE);
    await run(page, 'status-evil.js');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await text(page, 'code'), '</script><b>bold</b>');
    await close();
  });
});

describe('accounts page', () => {
  test('one button per account, the current one marked', async () => {
    const { page, sent, close } = await open('rail.html', { viewport: { width: 72, height: 260 } });
    const buttons = page.locator('#list button');
    assert.deepEqual(await buttons.allTextContents(), ['AC', 'BC', 'MC']);
    assert.deepEqual(await buttons.evaluateAll((all) => all.map((b) => b.title)), [
      'acme',
      'beta-corp',
      'meet.corp.example.com',
    ]);
    assert.deepEqual(await buttons.evaluateAll((all) => all.map((b) => b.getAttribute('aria-label'))), [
      'acme',
      'beta-corp',
      'meet.corp.example.com',
    ]);
    assert.deepEqual(await buttons.evaluateAll((all) => all.map((b) => b.getAttribute('aria-current'))), [
      null,
      'true',
      null,
    ]);
    const looks = await buttons.evaluateAll((all) => all.map((b) => getComputedStyle(b).backgroundColor));
    assert.deepEqual(looks, ['rgba(0, 0, 0, 0)', 'rgb(251, 248, 242)', 'rgba(0, 0, 0, 0)']);
    assert.equal(await page.locator('#add').getAttribute('title'), 'Add a Velmora');
    await shot(page, 'rail');

    await page.click('#list button >> nth=2');
    await page.click('#add');
    await run(page, 'status-rail.js');
    assert.equal(await buttons.count(), 3);
    assert.deepEqual(await sent(), [{ t: 'account', name: 'meet.corp.example.com' }, { t: 'add_account' }]);
    await close();
  });

  test('hostile names show as text and placeholders in a status stay as they are', async () => {
    const { page, close } = await open('evil-rail.html');
    const buttons = page.locator('#list button');
    assert.equal(await page.locator('img').count(), 0);
    assert.deepEqual(await buttons.evaluateAll((all) => all.map((b) => b.title)), [HOSTILE, '__JOIN__', '!!!']);
    assert.deepEqual(await buttons.allTextContents(), ['IS', 'JO', '?']);
    await close();
  });
});

describe('init script', () => {
  test('the bridge is frozen and the window properties are read-only', async () => {
    const { page, close } = await open('plain.html');
    const facts = await page.evaluate(() => {
      const describe = (name) => {
        const d = Object.getOwnPropertyDescriptor(window, name);
        return [d.writable, d.configurable, d.enumerable];
      };
      const before = window.velmoraDesktop;
      window.velmoraDesktop = {};
      return {
        frozen: Object.isFrozen(window.velmoraDesktop),
        kept: window.velmoraDesktop === before,
        bridge: describe('velmoraDesktop'),
        reply: describe('__velmoraReply'),
        notification: describe('Notification'),
        version: window.velmoraDesktop.version,
        os: window.velmoraDesktop.os,
        members: Object.keys(window.velmoraDesktop),
      };
    });
    assert.deepEqual(facts, {
      frozen: true,
      kept: true,
      bridge: [false, false, false],
      reply: [false, false, false],
      notification: [true, true, false],
      version: '0.3.6',
      os: 'linux',
      members: [
        'version',
        'os',
        'ticket',
        'notify',
        'openExternal',
        'pair',
        'openPairPage',
        'cancelPairing',
        'join',
        'account',
        'addAccount',
      ],
    });
    await close();
  });

  test('only the bridge and the reply step become visible, and a second run defines nothing', async () => {
    const bare = await open('plain.html', { tab: await makeContext({ init: false }) });
    const without = await bare.page.evaluate(() => Object.getOwnPropertyNames(window));
    await bare.close();

    const { page, close } = await open('plain.html');
    const names = await page.evaluate(() => Object.getOwnPropertyNames(window));
    assert.deepEqual(
      names.filter((n) => !without.includes(n)),
      ['velmoraDesktop', '__velmoraReply'],
    );
    const again = await page.evaluate((init) => {
      const bridge = window.velmoraDesktop;
      const reply = window.__velmoraReply;
      const notification = window.Notification;
      const count = Object.getOwnPropertyNames(window).length;
      (0, eval)(init);
      return (
        window.velmoraDesktop === bridge &&
        window.__velmoraReply === reply &&
        window.Notification === notification &&
        Object.getOwnPropertyNames(window).length === count
      );
    }, INIT);
    assert.equal(again, true);
    await close();
  });

  test('a frame gets no bridge', async () => {
    const { page, close } = await open('frame.html');
    const frame = page.frames().find((f) => f !== page.mainFrame());
    await frame.waitForLoadState();
    assert.deepEqual(
      await frame.evaluate(() => ['velmoraDesktop' in window, '__velmoraReply' in window, Notification.name]),
      [false, false, 'Notification'],
    );
    assert.equal(await page.evaluate(() => Notification.name), 'AppNotification');
    await close();
  });

  test('requests are posted as JSON with "t" first', async () => {
    const { page, rawSent, close } = await open('plain.html');
    await page.evaluate(() => {
      const b = window.velmoraDesktop;
      b.notify(null, undefined);
      b.notify('Title', 42);
      b.openExternal(null);
      b.openExternal('https://example.org/x');
      b.pair();
      b.openPairPage();
      b.cancelPairing();
      b.join(undefined);
      b.join(' acme ');
      b.account(null);
      b.account('beta');
      b.addAccount();
      new Notification('t', { body: 'b', tag: 'g' });
      new Notification();
    });
    assert.deepEqual(await rawSent(), [
      '{"t":"notify","title":"","body":""}',
      '{"t":"notify","title":"Title","body":"42"}',
      '{"t":"open","url":"null"}',
      '{"t":"open","url":"https://example.org/x"}',
      '{"t":"pair"}',
      '{"t":"pair_page"}',
      '{"t":"cancel_pairing"}',
      '{"t":"join","name":""}',
      '{"t":"join","name":" acme "}',
      '{"t":"account","name":""}',
      '{"t":"account","name":"beta"}',
      '{"t":"add_account"}',
      '{"t":"notify","title":"t","body":"b"}',
      '{"t":"notify","title":"","body":""}',
    ]);
    const notification = await page.evaluate(async () => {
      const n = new Notification('t', { body: 'b', tag: 'g' });
      let called = null;
      const answer = await Notification.requestPermission((p) => (called = p));
      return {
        fields: [n.title, n.body, n.tag, n.onclick, n.onclose, n.onerror, n.onshow],
        target: n instanceof EventTarget,
        close: n.close(),
        permission: Notification.permission,
        answer,
        called,
      };
    });
    assert.deepEqual(notification, {
      fields: ['t', 'b', 'g', null, null, null, null],
      target: true,
      close: undefined,
      permission: 'granted',
      answer: 'granted',
      called: 'granted',
    });
    await close();
  });

  test('tickets count from 1 and settle by reply or after 20 s', async () => {
    const { page, context, sent, close } = await open('plain.html', { tab: await makeContext({ clock: true }) });
    await context.clock.pauseAt(600000);
    await page.evaluate(() => {
      window.outcomes = [];
      const note = (n) => (p) =>
        p.then(
          (v) => window.outcomes.push([n, 'ok', v]),
          (e) => window.outcomes.push([n, 'error', e.message]),
        );
      note(1)(window.velmoraDesktop.ticket());
      note(2)(window.velmoraDesktop.ticket());
      note(3)(window.velmoraDesktop.ticket());
    });
    assert.deepEqual(await sent(), [
      { t: 'ticket', id: 1 },
      { t: 'ticket', id: 2 },
      { t: 'ticket', id: 3 },
    ]);
    await run(page, 'reply-ok.js');
    await run(page, 'reply-error.js');
    await page.evaluate(() => window.__velmoraReply(9, true, 'never asked'));
    await context.clock.runFor(19999);
    assert.deepEqual(await page.evaluate(() => window.outcomes), [
      [1, 'ok', 'ticket "one"'],
      [2, 'error', 'No.\n'],
    ]);
    await context.clock.runFor(1);
    await page.evaluate(() => window.__velmoraReply(3, true, 'too late'));
    await page.evaluate(() => window.__velmoraReply(1, true, 'again'));
    assert.deepEqual(await page.evaluate(() => window.outcomes), [
      [1, 'ok', 'ticket "one"'],
      [2, 'error', 'No.\n'],
      [3, 'error', 'The app did not answer.'],
    ]);
    await close();
  });
});

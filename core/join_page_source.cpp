#include "core/page_sources.hpp"

namespace tarnix::page_sources {

// The join page: sign in to a Velmora or add one, connect this computer, wait for the approval.
// Names, codes and reasons go into the page as text only (textContent), never as markup.
constexpr std::string_view JOIN_PAGE = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmora</title>
__LOOK__
<style>
  html, body { margin: 0; }
  body {
    min-height: 100vh;
    display: flex;
    flex-direction: column;
    background: var(--paper);
    color: var(--ink);
    font-family: var(--sans);
    font-size: 15px;
    line-height: 1.55;
    -webkit-font-smoothing: antialiased;
    -moz-osx-font-smoothing: grayscale;
    text-rendering: optimizeLegibility;
    -webkit-user-select: none;
    user-select: none;
  }
  header {
    height: 64px;
    padding: 0 28px;
    display: flex;
    align-items: center;
    justify-content: space-between;
    border-bottom: 1px solid var(--line);
  }
  main {
    flex: 1;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 40px 28px;
  }
  .card { width: 100%; max-width: 520px; margin: 0; }
  footer {
    padding: 14px 28px;
    display: flex;
    align-items: center;
    justify-content: space-between;
    gap: 16px;
    border-top: 1px solid var(--line);
  }
  .eyebrow {
    font-family: var(--mono);
    font-size: 11px;
    line-height: 1.2;
    letter-spacing: .08em;
    text-transform: uppercase;
    color: var(--cobalt);
    min-height: 1.2em;
  }
  .eyebrow.dim { color: var(--soft); }
  h1 {
    font-family: var(--serif);
    font-weight: 400;
    font-size: 44px;
    line-height: 1.02;
    letter-spacing: -0.02em;
    color: var(--cobalt);
    margin: 14px 0 16px;
  }
  p {
    font-size: 16px;
    color: var(--soft);
    max-width: 46ch;
    margin: 0 0 24px;
  }
  .field {
    display: flex;
    align-items: baseline;
    background: #fff;
    border: 1px solid var(--cobalt);
    padding: 12px 16px;
    font-family: var(--serif);
    font-size: 26px;
    line-height: 1.2;
  }
  .field:focus-within { outline: 2px solid var(--cobalt); outline-offset: 2px; }
  #name {
    flex: 1;
    min-width: 0;
    margin: 0;
    padding: 0;
    border: 0;
    outline: none;
    background: transparent;
    color: var(--ink);
    font: inherit;
    text-align: right;
    -webkit-user-select: text;
    user-select: text;
  }
  #name::placeholder { color: rgba(13, 71, 127, .35); opacity: 1; }
  .domain { color: var(--soft); white-space: nowrap; }
  #err {
    color: #b4441c;
    font-size: 14px;
    line-height: 1.5;
    min-height: 1.5em;
    margin: 10px 0 14px;
  }
  .row { display: flex; flex-wrap: wrap; gap: 12px; }
  button {
    font-family: var(--mono);
    font-size: 12px;
    font-weight: 500;
    letter-spacing: .04em;
    line-height: 1.2;
    text-transform: uppercase;
    white-space: nowrap;
    border-radius: 0;
    border: 1px solid var(--cobalt);
    cursor: pointer;
    transition: background-color .2s ease, color .2s ease, border-color .2s ease;
  }
  button:focus { outline: none; }
  button:focus-visible { outline: 2px solid var(--cobalt); outline-offset: 2px; }
  button:disabled { opacity: .55; cursor: default; }
  .filled {
    display: inline-flex;
    align-items: center;
    gap: 14px;
    background: var(--cobalt);
    color: var(--on);
    padding: 7px 7px 7px 16px;
  }
  .filled:hover:not(:disabled) { background: var(--deep); border-color: var(--deep); }
  .key {
    display: inline-flex;
    align-items: center;
    justify-content: center;
    width: 22px;
    height: 22px;
    background: var(--paper);
    color: var(--cobalt);
    font-size: 13px;
  }
  .filled:hover:not(:disabled) .key { color: var(--deep); }
  .plain {
    background: transparent;
    color: var(--cobalt);
    padding: 11px 16px;
  }
  .plain:hover:not(:disabled) { background: var(--cobalt); color: var(--on); }
  #code {
    display: inline-block;
    margin: 0 0 24px;
    padding: 16px 18px;
    font-family: var(--mono);
    font-size: 34px;
    font-weight: 500;
    line-height: 1.2;
    letter-spacing: .1em;
    color: var(--ink);
    background: var(--porcelain);
    border: 1px solid var(--line);
  }
</style>
</head>
<body>
<header>
  __LOGO__
  <span class="eyebrow dim">Velmora for desktop</span>
</header>
<main>
  <form id="join" class="card" autocomplete="off" novalidate hidden>
    <div id="joinEb" class="eyebrow"></div>
    <h1 id="joinTitle"></h1>
    <p>Type its name, as in its address. The one of your team, of a client, of whoever invited you.</p>
    <label class="field">
      <input id="name" name="name" type="text" placeholder="your-team" spellcheck="false" autocapitalize="off"
             autocorrect="off" autocomplete="off" aria-label="The name of your Velmora">
      <span class="domain" aria-hidden="true">.__DOMAIN__</span>
    </label>
    <div id="err" role="status" aria-live="polite"></div>
    <div class="row">
      <button id="go" class="filled" type="submit"><span id="goText">Continue</span><span class="key" aria-hidden="true">&#x21B5;</span></button>
      <button id="back" class="plain" type="button" hidden>Back</button>
    </div>
  </form>

  <section id="connect" class="card" hidden>
    <div id="acctEb" class="eyebrow"></div>
    <h1>Connect this computer</h1>
    <p>Velmora opens in your browser so you can approve this computer there, signed in as you always are. After that, this window is your Velmora.</p>
    <div class="row">
      <button id="pair" class="filled" type="button"><span>Connect to Velmora</span><span class="key" aria-hidden="true">&#x21B5;</span></button>
      <button id="other" class="plain" type="button">Use another Velmora</button>
    </div>
  </section>

  <section id="waiting" class="card" hidden>
    <div class="eyebrow">Waiting for your approval</div>
    <h1>Approve it in your browser</h1>
    <p id="asking">Asking Velmora for a code…</p>
    <div id="shown" hidden>
      <p>Velmora opened in your browser with this code. Check it is the same and press Connect there.</p>
      <div id="code"></div>
    </div>
    <div class="row">
      <button id="again" class="plain" type="button" hidden>Open the page again</button>
      <button id="cancel" class="plain" type="button">Cancel</button>
    </div>
  </section>

  <section id="opening" class="card" hidden>
    <div id="openEb" class="eyebrow"></div>
    <h1>Opening Velmora…</h1>
  </section>
</main>
<footer>
  <span class="eyebrow dim">While you talk, the work gets done</span>
  <span class="eyebrow dim">Velmora by TQ5</span>
</footer>
<script>
(function () {
  'use strict';
  var DOMAIN = '__DOMAIN__';
  var joinMode = __JOIN__;
  var last = null;

  function byId(id) {
    return document.getElementById(id);
  }
  function show(id, visible) {
    byId(id).hidden = !visible;
  }
  // The bridge exists only inside the program; opened anywhere else, the buttons do nothing.
  function ask(member, value) {
    var bridge = window.velmoraDesktop;
    if (bridge && typeof bridge[member] === 'function') {
      bridge[member](value);
      return true;
    }
    return false;
  }
  function currentAccount(s) {
    return s && typeof s.account === 'string' ? s.account : null;
  }

  byId('pair').addEventListener('click', function () { ask('pair'); });
  byId('again').addEventListener('click', function () { ask('openPairPage'); });
  byId('cancel').addEventListener('click', function () { ask('cancelPairing'); });
  byId('other').addEventListener('click', function () { ask('addAccount'); });
  byId('back').addEventListener('click', function () {
    var account = currentAccount(last);
    if (account !== null) ask('account', account);
  });

  byId('join').addEventListener('submit', function (event) {
    event.preventDefault();
    if (byId('go').disabled) return;
    var name = byId('name').value.trim();
    if (name === '') {
      byId('err').textContent = 'Type the name of your Velmora: acme for acme.' + DOMAIN + '.';
      return;
    }
    var bridge = window.velmoraDesktop;
    if (!bridge || typeof bridge.join !== 'function') return;
    byId('err').textContent = '';
    byId('go').disabled = true;
    byId('goText').textContent = 'Looking for it…';
    bridge.join(name);
  });

  window.__velmoraJoinError = function (reason) {
    byId('err').textContent = reason === null || reason === undefined ? '' : String(reason);
    byId('go').disabled = false;
    byId('goText').textContent = 'Continue';
    byId('name').focus();
  };

  window.__velmoraStatus = function (s) {
    s = s !== null && typeof s === 'object' ? s : {};
    last = s;
    var account = currentAccount(s);
    var has = account !== null;
    var signedIn = s.signedIn === true;
    var pairing = s.pairing === true;
    var code = typeof s.code === 'string' ? s.code : null;
    var join = joinMode || !has;

    show('join', join);
    byId('joinEb').textContent = has ? 'Another account' : 'Sign in';
    byId('joinTitle').textContent = has ? 'Add a Velmora' : 'Your Velmora';
    show('back', has);

    var full = '';
    if (has) full = account.indexOf('.') >= 0 || account.indexOf(':') >= 0 ? account : account + '.' + DOMAIN;
    byId('acctEb').textContent = full;
    byId('openEb').textContent = has ? account : '';

    show('opening', !join && signedIn);
    show('connect', !join && !signedIn && !pairing);
    show('waiting', !join && !signedIn && pairing);
    show('asking', code === null);
    show('shown', code !== null);
    show('again', code !== null);
    byId('code').textContent = code === null ? '' : code;

    if (join) setTimeout(function () { byId('name').focus(); }, 0);
  };

  window.__velmoraStatus(__STATUS__);
  if (!byId('connect').hidden) byId('pair').focus();
})();
</script>
</body>
</html>
)html";

}  // namespace tarnix::page_sources

#include "core/page_sources.hpp"

namespace tarnix::page_sources {

// The accounts column: one button per account and one to add another.
constexpr std::string_view RAIL_PAGE = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Accounts</title>
__LOOK__
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  body {
    height: 100vh;
    padding: 14px 0;
    display: flex;
    flex-direction: column;
    align-items: center;
    gap: 10px;
    background: var(--abyss);
    color: var(--on);
    font-family: var(--mono);
    font-size: 13px;
    font-weight: 500;
    letter-spacing: .04em;
    -webkit-user-select: none;
    user-select: none;
  }
  #list { display: flex; flex-direction: column; align-items: center; gap: 10px; margin: 0; padding: 0; }
  button {
    position: relative;
    width: 40px;
    height: 40px;
    margin: 0;
    padding: 0;
    border-radius: 0;
    border: 1px solid rgba(255, 255, 255, .28);
    background: transparent;
    color: var(--on);
    font: inherit;
    letter-spacing: inherit;
    text-transform: uppercase;
    cursor: pointer;
    transition: background-color .2s ease, color .2s ease, border-color .2s ease;
  }
  button:hover { background: rgba(255, 255, 255, .12); }
  button:focus { outline: none; }
  button:focus-visible { outline: 2px solid var(--signal); outline-offset: 2px; }
  button.current, button.current:hover { background: var(--paper); color: var(--cobalt); border-color: var(--paper); }
  button.current::before {
    content: "";
    position: absolute;
    left: -14px;
    top: 7px;
    width: 3px;
    height: 22px;
    background: var(--signal);
  }
  #add { border-style: dashed; color: var(--on-soft); font-size: 20px; font-weight: 400; }
</style>
</head>
<body>
<nav id="list" aria-label="Accounts"></nav>
<button id="add" type="button" title="Add a Velmora" aria-label="Add a Velmora">+</button>
<script>
(function () {
  'use strict';
  function ask(member, value) {
    var bridge = window.velmoraDesktop;
    if (bridge && typeof bridge[member] === 'function') bridge[member](value);
  }
  // AC for acme and acme-corp, MC for meet.corp.example.com, L4 for localhost:4317, ? for no letter at all.
  function initials(name) {
    var words = String(name).replace(/[^A-Za-z0-9]+/g, ' ').trim().split(' ');
    if (words[0] === '') return '?';
    var letters = words.length > 1 ? words[0].charAt(0) + words[1].charAt(0) : words[0].slice(0, 2);
    return letters.toUpperCase();
  }

  document.getElementById('add').addEventListener('click', function () { ask('addAccount'); });

  window.__velmoraStatus = function (s) {
    s = s !== null && typeof s === 'object' ? s : {};
    var current = typeof s.account === 'string' ? s.account : null;
    var names = Array.isArray(s.accounts) ? s.accounts : [];
    var list = document.getElementById('list');
    list.textContent = '';
    names.forEach(function (name) {
      name = String(name);
      var item = document.createElement('button');
      item.type = 'button';
      item.textContent = initials(name);
      item.title = name;
      item.setAttribute('aria-label', name);
      if (name === current) {
        item.className = 'current';
        item.setAttribute('aria-current', 'true');
      }
      item.addEventListener('click', function () { ask('account', name); });
      list.appendChild(item);
    });
  };

  window.__velmoraStatus(__STATUS__);
})();
</script>
</body>
</html>
)html";

}  // namespace tarnix::page_sources

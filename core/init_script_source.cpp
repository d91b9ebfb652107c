#include "core/page_sources.hpp"

namespace tarnix::page_sources {

// Runs in the top frame of every page before the page's own scripts. Everything it uses later is taken
// at its start, while the page has had no chance to replace it; nothing but window.velmoraDesktop,
// window.__velmoraReply and window.Notification becomes visible to the page.
constexpr std::string_view INIT_SCRIPT = R"js((function () {
  'use strict';
  if (window.top !== window || 'velmoraDesktop' in window) return;

  var doc = document;
  var apply = Reflect.apply;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var warn = console.warn;
  var konsole = console;
  var defineProperty = Object.defineProperty;
  var startTimer = setTimeout;
  var stopTimer = clearTimeout;
  var Failure = Error;
  var asText = String;
  var Waiting = Promise;
  var resolved = Promise.resolve.bind(Promise);

  // The request goes to the program as JSON text on a DOM event of the top document; the program's
  // forwarder, in a script world of its own, passes it on with the document's address.
  function post(request) {
    try {
      apply(dispatch, doc, [new Custom('velmora-desktop-message', { detail: stringify(request) })]);
    } catch (error) {
      apply(warn, konsole, ['Velmora app: could not reach the app', error]);
    }
  }

  var waiting = Object.create(null);
  var next = 1;

  function reply(id, ok, value) {
    var request = waiting[id];
    if (request === undefined) return;
    delete waiting[id];
    stopTimer(request.timer);
    if (ok) {
      request.resolve(value);
    } else {
      request.reject(new Failure(value));
    }
  }

  function text(value) {
    return value === null || value === undefined ? '' : asText(value);
  }

  var bridge = Object.freeze({
    version: __VERSION__,
    os: __OS__,
    ticket: function () {
      return new Waiting(function (resolve, reject) {
        var id = next++;
        var timer = startTimer(function () {
          reply(id, false, 'The app did not answer.');
        }, 20000);
        waiting[id] = { resolve: resolve, reject: reject, timer: timer };
        post({ t: 'ticket', id: id });
      });
    },
    notify: function (title, body) {
      post({ t: 'notify', title: text(title), body: text(body) });
    },
    openExternal: function (url) {
      post({ t: 'open', url: asText(url) });
    },
    pair: function () {
      post({ t: 'pair' });
    },
    openPairPage: function () {
      post({ t: 'pair_page' });
    },
    cancelPairing: function () {
      post({ t: 'cancel_pairing' });
    },
    join: function (name) {
      post({ t: 'join', name: text(name) });
    },
    account: function (name) {
      post({ t: 'account', name: text(name) });
    },
    addAccount: function () {
      post({ t: 'add_account' });
    }
  });

  defineProperty(window, 'velmoraDesktop', { value: bridge });
  defineProperty(window, '__velmoraReply', { value: reply });

  // Every web notification of a page becomes a notification of the program.
  class AppNotification extends EventTarget {
    constructor(title, options) {
      super();
      var given = options === null || options === undefined ? {} : options;
      this.title = text(title);
      this.body = text(given.body);
      this.tag = text(given.tag);
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      bridge.notify(this.title, this.body);
    }
    close() {}
    static get permission() {
      return 'granted';
    }
    static requestPermission(done) {
      if (typeof done === 'function') done('granted');
      return resolved('granted');
    }
  }
  defineProperty(window, 'Notification', { value: AppNotification, writable: true, configurable: true });
})();
)js";

}  // namespace tarnix::page_sources

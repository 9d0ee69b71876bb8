// hbbtv_shim.js - the part of the HbbTV browser API (OIPF DAE objects) that
// carousel applications use, for a desktop browser: served by `dsmcc serve`
// as the first script of every HTML page.
//
// <object type="video/broadcast">: bindToCurrentChannel(),
//   addStreamEventListener(url, name, listener), removeStreamEventListener(),
//   stop(), release(), setChannel(); playState.
// <object type="application/oipfApplicationManager">:
//   getOwnerApplication(document) with show(), hide(), activate(),
//   deactivate(), destroyApplication() and privateData.keyset.
// <object type="application/oipfConfiguration">: keyset.
//
// Stream events come from the server as Server-Sent Events (/_dsmcc/events,
// one stream per page). A listener subscribes with /_dsmcc/subscribe; the
// server opens the object the URL names and answers every event, or one with
// status "error" when there is no such object or event name. The page's
// stream closes when the page goes, and the server then ends its
// subscriptions.
(function () {
  'use strict';
  if (window.__dsmccShim) return;
  window.__dsmccShim = true;

  var PREFIX = '/_dsmcc/';
  var PLAY_STATE_PRESENTING = 2;

  // ---- Stream events --------------------------------------------------
  var source = null;
  var clientId = null;
  var listeners = {};  // number -> {url, name, fn, owner}
  var nextListener = 1;

  function targetOf(url) {
    if (/^dvb:/i.test(url)) return url;
    var resolved = new URL(url, document.baseURI);
    if (resolved.origin !== window.location.origin) return null;
    return resolved.pathname;
  }

  function request(path, done) {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', PREFIX + path, true);
    if (done) xhr.onloadend = done;
    xhr.send();
  }

  function unsubscribe(number) {
    request('unsubscribe?client=' + clientId + '&listener=' + number);
  }

  // A listener removed while its subscription is on its way is
  // unsubscribed once the server has answered it.
  function subscribe(number) {
    var l = listeners[number];
    if (!l || clientId === null) return;
    var client = clientId;
    l.pending = true;
    request('subscribe?client=' + client + '&listener=' + number +
            '&url=' + encodeURIComponent(l.target) +
            '&name=' + encodeURIComponent(l.name), function () {
      l.pending = false;
      if (l.removed && client === clientId) unsubscribe(number);
    });
  }

  function deliver(l, message) {
    var event = {
      type: 'StreamEvent',
      name: message.name,
      data: message.data,
      text: message.text,
      status: message.status
    };
    try {
      l.fn.call(l.owner, event);
    } catch (err) {
      if (window.console) console.error(err);
    }
  }

  function connect() {
    if (source) return;
    source = new EventSource(PREFIX + 'events');
    source.addEventListener('hello', function (m) {
      // A new stream (the first, or after a reconnection) has no
      // subscriptions yet: every listener subscribes again.
      clientId = JSON.parse(m.data).client;
      for (var n in listeners) subscribe(n);
    });
    source.onmessage = function (m) {
      var message = JSON.parse(m.data);
      var l = listeners[message.listener];
      if (!l) return;
      if (message.status === 'error') delete listeners[message.listener];
      deliver(l, message);
    };
  }

  function errorLater(l) {
    setTimeout(function () {
      deliver(l, {name: l.name, data: '', text: '', status: 'error'});
    }, 0);
  }

  // ---- The DAE objects ------------------------------------------------
  function typeOf(element) {
    return (element.getAttribute('type') || '').toLowerCase();
  }

  function requireType(element, type) {
    if (typeOf(element) !== type)
      throw new TypeError('not an object of type ' + type);
  }

  var keyset = {
    RED: 0x1, GREEN: 0x2, YELLOW: 0x4, BLUE: 0x8, NAVIGATION: 0x10,
    VCR: 0x20, SCROLL: 0x40, INFO: 0x80, NUMERIC: 0x100, ALPHA: 0x200,
    OTHER: 0x400,
    value: 0,
    maximumValue: 0x7FF,
    setValue: function (mask) {
      this.value = mask & this.maximumValue;
      return this.value;
    }
  };

  var application = {
    visible: false,
    privateData: {keyset: keyset, currentChannel: null},
    show: function () { this.visible = true; return true; },
    hide: function () { this.visible = false; return true; },
    activate: function () {},
    deactivate: function () {},
    destroyApplication: function () {},
    createApplication: function () { return null; }
  };

  var methods = {
    getOwnerApplication: function (doc) {
      requireType(this, 'application/oipfapplicationmanager');
      return application;
    },
    bindToCurrentChannel: function () {
      requireType(this, 'video/broadcast');
      this.playState = PLAY_STATE_PRESENTING;
      return null;
    },
    setChannel: function () { requireType(this, 'video/broadcast'); },
    stop: function () { requireType(this, 'video/broadcast'); },
    release: function () { requireType(this, 'video/broadcast'); },
    addStreamEventListener: function (url, name, fn) {
      requireType(this, 'video/broadcast');
      if (typeof fn !== 'function') return;
      var l = {url: String(url), name: String(name), fn: fn, owner: this,
               target: targetOf(String(url))};
      if (l.target === null) {
        errorLater(l);
        return;
      }
      var number = nextListener++;
      listeners[number] = l;
      connect();
      subscribe(number);
    },
    removeStreamEventListener: function (url, name, fn) {
      requireType(this, 'video/broadcast');
      for (var n in listeners) {
        var l = listeners[n];
        if (l.url === String(url) && l.name === String(name) && l.fn === fn) {
          delete listeners[n];
          l.removed = true;
          if (clientId !== null && !l.pending) unsubscribe(n);
        }
      }
    }
  };

  for (var m in methods) {
    Object.defineProperty(HTMLObjectElement.prototype, m, {
      value: methods[m], writable: true, configurable: true
    });
  }
  Object.defineProperty(HTMLObjectElement.prototype, 'keyset', {
    get: function () {
      return typeOf(this) === 'application/oipfconfiguration' ? keyset : undefined;
    },
    configurable: true
  });

  // Key codes of a receiver's remote control (the colour keys and others
  // a desktop keyboard lacks keep their HbbTV values).
  var VK_RED = 403, VK_GREEN = 404, VK_YELLOW = 405, VK_BLUE = 406;
  if (typeof window.KeyEvent === 'undefined') {
    window.KeyEvent = {
      VK_LEFT: 37, VK_UP: 38, VK_RIGHT: 39, VK_DOWN: 40, VK_ENTER: 13,
      VK_RED: VK_RED, VK_GREEN: VK_GREEN, VK_YELLOW: VK_YELLOW, VK_BLUE: VK_BLUE,
      VK_BACK: 461, VK_0: 48, VK_1: 49, VK_2: 50, VK_3: 51, VK_4: 52,
      VK_5: 53, VK_6: 54, VK_7: 55, VK_8: 56, VK_9: 57
    };
  }

  // The keys R, G, Y and B of a desktop keyboard act as the remote's colour
  // keys: the page sees a keydown (and keyup) with the colour key's code.
  var colourKeys = {r: VK_RED, g: VK_GREEN, y: VK_YELLOW, b: VK_BLUE};
  function colourKey(type) {
    return function (e) {
      var code = colourKeys[e.key];
      if (!code || e.ctrlKey || e.altKey || e.metaKey || !e.isTrusted) return;
      e.stopImmediatePropagation();
      e.preventDefault();
      var remote = new KeyboardEvent(type, {bubbles: true, cancelable: true});
      Object.defineProperty(remote, 'keyCode', {value: code});
      Object.defineProperty(remote, 'which', {value: code});
      (document.activeElement || document).dispatchEvent(remote);
    };
  }
  window.addEventListener('keydown', colourKey('keydown'), true);
  window.addEventListener('keyup', colourKey('keyup'), true);
})();

// The page side of the loopback bridge. Every HTML page the native core serves
// runs this first; it defines
//
//   window.__BRINDLECOURT__.invoke(name, args)  -> Promise of the command's value
//   window.__BRINDLECOURT__.listen(event, cb)   -> function that stops listening
//   window.__BRINDLECOURT__.channel(id, cb)     -> function that stops listening
//   window.__BRINDLECOURT__.connection(cb)      -> function that stops listening;
//                                                  cb(true) when the socket opens,
//                                                  cb(false) when it closes
//   window.__BRINDLECOURT__.connected()         -> whether the socket is open now
//   window.__BRINDLECOURT__.listenerCount()     -> callbacks registered now
//
// over the WebSocket of this page's own token (the "/w/<token>/" of its path).
// When the socket closes, pending invokes are rejected and the socket is
// opened again; listeners stay registered.
(function () {
  'use strict';
  if (window.__BRINDLECOURT__) return;

  var match = /^\/w\/([A-Za-z0-9_-]+)\//.exec(window.location.pathname);
  var socketUrl = match
    ? (window.location.protocol === 'https:' ? 'wss://' : 'ws://') + window.location.host + '/w/' + match[1] + '/bridge'
    : null;

  var nextId = 1;
  var pending = new Map();   // id -> {resolve, reject}
  var unsent = [];           // frames written while no socket was open
  var listeners = new Map(); // event name -> Set of callbacks
  var channels = new Map();  // channel id -> Set of callbacks
  var watchers = new Set();  // connection callbacks
  var open = false;
  var socket = null;
  var retryTimer = null;
  var retryDelay = 100;

  function report(error) {
    setTimeout(function () { throw error; }, 0);
  }

  function callEach(set, value) {
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(value); } catch (error) { report(error); }
    });
  }

  function failPending(error) {
    var waiting = Array.from(pending.values());
    pending.clear();
    unsent = [];
    waiting.forEach(function (p) { p.reject(error); });
  }

  function scheduleReconnect() {
    if (retryTimer !== null) return;
    retryTimer = setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  }

  function receive(text) {
    var msg;
    try { msg = JSON.parse(text); } catch (error) { return; }
    if (msg === null || typeof msg !== 'object') return;
    if ('event' in msg) {
      callEach(listeners.get(msg.event), { event: msg.event, payload: msg.payload });
    } else if ('channel' in msg) {
      callEach(channels.get(msg.channel), msg.data);
    } else if ('id' in msg) {
      var p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ('ok' in msg) p.resolve(msg.ok);
      else if ('err' in msg) p.reject(msg.err);
      else p.reject(new Error(msg.error));
    } else if ('error' in msg) {
      console.error('[bridge] ' + msg.error);
    }
  }

  function connect() {
    retryTimer = null;
    var ws;
    try {
      ws = new WebSocket(socketUrl);
    } catch (error) {
      failPending(error);
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = function () {
      retryDelay = 100;
      open = true;
      var frames = unsent;
      unsent = [];
      frames.forEach(function (frame) { ws.send(frame); });
      callEach(watchers, true);
    };
    ws.onmessage = function (e) { receive(e.data); };
    ws.onerror = function () {}; // a close always follows
    ws.onclose = function () {
      if (socket !== ws) return;
      socket = null;
      var wasOpen = open;
      open = false;
      failPending(new Error('the bridge connection closed'));
      // Pages read again after the next open; a socket that never opened
      // changes nothing they could see.
      if (wasOpen) callEach(watchers, false);
      scheduleReconnect();
    };
  }

  function invoke(name, args) {
    if (typeof name !== 'string' || name === '') {
      return Promise.reject(new TypeError('invoke needs a command name'));
    }
    if (socketUrl === null) return Promise.reject(new Error('this page has no bridge token'));
    var id = nextId++;
    var frame;
    try {
      frame = JSON.stringify({ id: id, cmd: name, args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      if (socket !== null && socket.readyState === 1) {
        socket.send(frame);
      } else {
        unsent.push(frame);
        if (socket === null && retryTimer === null) connect();
      }
    });
  }

  function subscribe(table, key, cb) {
    if (typeof cb !== 'function') throw new TypeError('a callback is needed');
    var set = table.get(key);
    if (!set) {
      set = new Set();
      table.set(key, set);
    }
    var entry = function (value) { cb(value); };
    set.add(entry);
    return function () {
      set.delete(entry);
      if (set.size === 0 && table.get(key) === set) table.delete(key);
    };
  }

  Object.defineProperty(window, '__BRINDLECOURT__', {
    value: Object.freeze({
      invoke: invoke,
      listen: function (event, cb) { return subscribe(listeners, String(event), cb); },
      channel: function (id, cb) { return subscribe(channels, id, cb); },
      connection: function (cb) {
        if (typeof cb !== 'function') throw new TypeError('a callback is needed');
        var entry = function (value) { cb(value); };
        watchers.add(entry);
        return function () { watchers.delete(entry); };
      },
      connected: function () { return open; },
      // How many callbacks are registered, so a page can check it let go of them.
      listenerCount: function () {
        var n = watchers.size;
        listeners.forEach(function (set) { n += set.size; });
        channels.forEach(function (set) { n += set.size; });
        return n;
      },
    }),
    writable: false,
    configurable: false,
  });

  if (socketUrl !== null) connect();
})();

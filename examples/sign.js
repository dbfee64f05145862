// Example client of the signing service: plain JavaScript, no framework.
//
// Every command is one request: over HTTP the command is the path after
// /VADudEzur/ and the parameters are the query; over WebSocket it is one JSON
// object {"VADudEzur": "<command>", ...parameters}. Every reply has the form
// {"VADudEzur": "<command>", "msgID": "<code>", "message": ...}, msgID "0"
// meaning success.
(function () {
  'use strict';

  const TAG = 'VADudEzur';
  const $ = (id) => document.getElementById(id);

  function log(text) {
    const line = new Date().toISOString().slice(11, 23) + '  ' + text + '\n';
    $('log').textContent += line;
    $('log').scrollTop = $('log').scrollHeight;
  }

  function setStatus(text) { $('status').textContent = text; }

  function transport() {
    return document.querySelector('input[name=transport]:checked').value;
  }

  function service() { return $('service').value.trim(); }

  // Shortens data URLs and pen data in the log.
  function brief(text) {
    return text.replace(/(base64,|"sourceData":")([A-Za-z0-9+/=]{24})[A-Za-z0-9+/=]+/g, '$1$2...');
  }

  function signingParams() {
    const p = {
      nWidth: $('nWidth').value, nHeight: $('nHeight').value,
      nImageType: $('nImageType').value,
      nPenWidth: $('nPenWidth').value,
      nPenColor: String(parseInt($('nPenColor').value.slice(1), 16)),
      nConfirmTimeout: $('nConfirmTimeout').value,
      showDialog: $('showDialog').checked ? '1' : '0',
      title: $('title').value,
      // 0 none, 1 a fingerprint after the signature (the pad's OK key starts
      // the capture), 2 the fingerprint alone.
      nFingerCap: $('nFingerCap').value,
    };
    if ($('nImageWidth').value && $('nImageHeight').value) {
      p.nImageWidth = $('nImageWidth').value;
      p.nImageHeight = $('nImageHeight').value;
    }
    for (const k of Object.keys(p)) if (p[k] === '') delete p[k];
    return p;
  }

  // ---- HTTP: one request per command; the reply arrives as the response.
  // ZQGetSign stays pending until the signing ends.
  function httpCommand(command, params) {
    const query = new URLSearchParams(params || {}).toString();
    const url = 'http://' + service() + '/' + TAG + '/' + command + (query ? '?' + query : '');
    log('> HTTP ' + command + (query ? ' ' + brief(decodeURIComponent(query)) : ''));
    return fetch(url, { cache: 'no-store' })
      .then((r) => r.text())
      .then((text) => { log('< ' + brief(text)); return JSON.parse(text); });
  }

  // ---- WebSocket: one connection; replies come back in order of the
  // service's answers, matched here by command name. The signature reply
  // (command ZQGetSign) may come long after the request.
  let socket = null;
  let socketReady = null;
  const waiting = new Map();  // command -> [resolve...]

  function openSocket() {
    if (socket && socket.readyState <= 1) return socketReady;
    socket = new WebSocket('ws://' + service() + '/');
    socketReady = new Promise((resolve, reject) => {
      socket.onopen = () => { log('WebSocket open'); resolve(); };
      socket.onerror = () => { reject(new Error('WebSocket error')); };
    });
    socket.onclose = () => {
      log('WebSocket closed');
      for (const list of waiting.values()) for (const w of list) w.reject(new Error('connection closed'));
      waiting.clear();
    };
    socket.onmessage = (ev) => {
      log('< ' + brief(String(ev.data)));
      let reply;
      try { reply = JSON.parse(ev.data); } catch (e) { return; }
      // The service names the pen-data answer of an open signing "getSignSourceData".
      let cmd = reply[TAG];
      if (cmd === 'getSignSourceData') cmd = 'ZQGetSignSourceData';
      // A capture whose pad cannot be opened is refused under the name
      // ZQInitialize.
      if (cmd === 'ZQInitialize' && !pending('ZQInitialize') && pending('ZQCapFinger')) cmd = 'ZQCapFinger';
      const list = waiting.get(cmd);
      if (list && list.length) list.shift().resolve(reply);
      else if (cmd === 'ZQGetSign') showSignReply(reply);
      // A fingerprint after the signature that could not be taken.
      else if (cmd === 'ZQCapFinger' && reply.msgID !== '0') showSignReply(reply);
    };
    return socketReady;
  }

  function pending(command) {
    const list = waiting.get(command);
    return Boolean(list && list.length);
  }

  function wsCommand(command, params) {
    return openSocket().then(() => new Promise((resolve, reject) => {
      const msg = Object.assign({ [TAG]: command }, params || {});
      // Numbers travel as JSON numbers; the service also accepts digit strings.
      for (const k of Object.keys(msg)) if (/^n|^show/.test(k) && /^-?\d+$/.test(msg[k])) msg[k] = Number(msg[k]);
      if (!waiting.has(command)) waiting.set(command, []);
      waiting.get(command).push({ resolve, reject });
      const text = JSON.stringify(msg);
      log('> WS ' + brief(text));
      socket.send(text);
    }));
  }

  function command(name, params) {
    return transport() === 'http' ? httpCommand(name, params) : wsCommand(name, params);
  }

  // ---- actions
  // The signature reply carries the signature, the signature with the
  // fingerprint painted over it, or the fingerprint alone: one image each.
  function showSignReply(reply) {
    if (reply[TAG] === 'ZQGetSign' && reply.msgID === '0' && /^data:image\//.test(reply.message)) {
      $('signImage').src = reply.message;
      setStatus('signed');
    } else {
      setStatus('no signature: ' + reply.message + ' (' + reply[TAG] + ' code ' + reply.msgID + ')');
    }
    return reply;
  }

  // The page's ZQGetSign while it waits for the end of the signing. The
  // service answers it when the signing ends, however often the page opens
  // again meanwhile: a second one would only take one of the few places the
  // service keeps for waiting requests (over HTTP a fifth answers the first
  // "no Sign" while the pad still waits; a WebSocket hears the end once).
  let signRequest = null;

  function awaitSignature() {
    if (!signRequest) {
      // Over HTTP this request stays open until the signing ends; over
      // WebSocket the reply comes on the same connection.
      signRequest = command('ZQGetSign').then(showSignReply)
        .finally(() => { signRequest = null; });
    }
    return signRequest;
  }

  // Opens the pad with `openCommand` and waits for the signature reply.
  function open(openCommand, params, busyText) {
    $('signImage').removeAttribute('src');
    setStatus('opening');
    return command(openCommand, params).then((reply) => {
      if (reply.msgID !== '0') { setStatus('open failed: ' + reply.message); return reply; }
      setStatus(busyText);
      return awaitSignature();
    }).catch((e) => setStatus('error: ' + e.message));
  }

  function start() { return open('ZQInitialize', signingParams(), 'signing'); }

  // The fingerprint alone: the service switches the pad to its fingerprint
  // mode at once and ends the capture two seconds after the image came.
  function capFinger() {
    return open('ZQCapFinger', Object.assign(signingParams(), { nFingerCap: '2' }), 'capturing');
  }

  function getData() {
    return command('ZQGetSignSourceData').then((reply) => {
      if (reply.msgID === '0') {
        $('penData').value = JSON.stringify(reply.data);
        setStatus('pen data: ' + reply.data.sourceData.length + ' base64 characters');
      } else {
        setStatus('no pen data: ' + reply.message);
      }
      return reply;
    }).catch((e) => setStatus('error: ' + e.message));
  }

  function replay() {
    const text = $('penData').value.trim();
    if (!text) { setStatus('fetch the pen data first'); return Promise.resolve(null); }
    setStatus('replaying');
    let params;
    if (transport() === 'http') {
      params = { sourceData: text };
    } else {
      let obj = null;
      try { obj = JSON.parse(text); } catch (e) { /* bare base64 text */ }
      params = obj && typeof obj === 'object' ? { data: obj } : { sourceData: text };
    }
    return command('ZQLoadSignSourceData', params).then((reply) => {
      setStatus(reply.msgID === '0' ? 'replayed' : 'replay failed: ' + reply.message);
      return reply;
    }).catch((e) => setStatus('error: ' + e.message));
  }

  $('start').onclick = start;
  $('capFinger').onclick = capFinger;
  $('clear').onclick = () => command('ZQClearPenSign');
  $('finish').onclick = () => command('ZQFinalize');
  $('getData').onclick = getData;
  $('replay').onclick = replay;

  // For scripted use (and the browser test): the same actions as promises.
  window.inkExample = { start, capFinger, getData, replay, command, setTransport(kind) {
    document.querySelector('input[name=transport][value=' + kind + ']').checked = true;
  } };
})();

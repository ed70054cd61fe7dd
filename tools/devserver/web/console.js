// The operator's console in the browser: devices, join by assist code, the
// client's terminal, its screen (capture, click, wheel, keys, text), tasks,
// the connection mode and the round trips.
//
// One operator socket to the reference server carries the commands of
// README.md (send, signal, terminalInput, relay, echo, end) and brings back
// the client's messages. The page offers WebRTC (data channels "terminal",
// "control-v1", "screen-v1") through the server; while the peer carries the
// session, terminal bytes and screen chunks travel on the channels. When the
// client reports "rtc_failed" (or the peer does not come up), the server's
// WebSocket relay carries them instead.
"use strict";

(() => {
  const params = new URLSearchParams(location.search);
  const token = params.get("token") || "";
  const $ = (id) => document.getElementById(id);
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const RTC_TIMEOUT_MS = 20000;
  const FRESH_MS = 4000;          // the client accepts input within 5 s of a capture
  const UI_FINAL_TIMEOUT_MS = 20000;
  const CHANNELS = ["terminal", "control-v1", "screen-v1"];

  // Everything a person sees, also read by the browser tests.
  const state = {
    token: !!token, joined: false, code: "", sessionId: "", device: null,
    mode: "offline", rtc: "none", rtcFailure: "", relayReason: "",
    clientRttMs: null, operatorRttMs: null, losses: 0, reconnects: 0,
    images: 0, lastImage: null, lastResult: null, lastUiError: null,
    tasks: {}, termCols: 0, termRows: 0, closed: null, events: [],
    // The live view: pictures shown while it was on, and for the latest of
    // them the time from the request to the picture on the page (ms).
    live: { on: false, paused: false, frames: 0, fps: 0, latencyMs: [], lastShownAt: 0 },
  };
  window.vantralConsole = state;

  function apiURL(path) {
    return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
  }

  function notice(text) {
    const el = $("notice");
    el.textContent = text;
    el.hidden = !text;
  }

  function log(text) {
    state.events.push(text);
    if (state.events.length > 300) state.events.shift();
    const li = document.createElement("li");
    li.textContent = new Date().toLocaleTimeString() + "  " + text;
    const list = $("log");
    list.appendChild(li);
    while (list.children.length > 300) list.removeChild(list.firstChild);
    list.scrollTop = list.scrollHeight;
  }

  // ------------------------------------------------------------- bytes

  function b64encode(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function b64decode(text) {
    const s = atob(text || "");
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function hex(buf) {
    return Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async function sha256(bytes) {
    return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  }

  // ------------------------------------------------------------- devices

  async function refreshDevices() {
    if (!token) return;
    let list;
    try {
      const resp = await fetch(apiURL("/devices"), { cache: "no-store" });
      if (!resp.ok) {
        notice(resp.status === 403 ? "The operator token is wrong: open the console URL the server printed."
          : "The server refused the device list (" + resp.status + ").");
        return;
      }
      list = await resp.json();
    } catch (e) {
      notice("The server does not answer: " + e);
      return;
    }
    if (!state.joined && state.closed === null) notice("");
    const body = $("devices").querySelector("tbody");
    body.textContent = "";
    for (const d of list) {
      const tr = document.createElement("tr");
      tr.dataset.code = d.assistCode;
      for (const [cls, text] of [["code", d.assistCode], ["", d.hostname], ["", d.username], ["", d.os],
        ["", d.clientVersion]]) {
        const td = document.createElement("td");
        if (cls) td.className = cls;
        td.textContent = text;
        tr.appendChild(td);
      }
      const td = document.createElement("td");
      const b = document.createElement("button");
      b.textContent = d.operatorJoined ? "in session" : "Join";
      b.disabled = d.operatorJoined || state.joined;
      b.addEventListener("click", () => join(d.assistCode));
      td.appendChild(b);
      tr.appendChild(td);
      body.appendChild(tr);
    }
  }

  // ------------------------------------------------------------- session

  let ws = null;
  let term = null;
  let fit = null;
  let heldInput = [];

  function command(obj) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
  }

  function sendMessage(message) {
    command({ cmd: "send", message });
  }

  function setMode(mode) {
    state.mode = mode;
    const el = $("mode");
    el.textContent = mode;
    el.className = "mode mode-" + (["direct", "turn", "websocket", "connecting"].includes(mode) ? mode : "none");
    if (mode === "direct" || mode === "turn" || mode === "websocket") flushHeldInput();
  }

  function showLatency() {
    const ms = (v) => (v === null ? "–" : v < 1 ? "<1 ms" : Math.round(v) + " ms");
    $("latency").textContent = "client–server: " + ms(state.clientRttMs) + " · operator–server: " +
      ms(state.operatorRttMs) + (state.losses || state.reconnects ? " · losses/reconnects: " + state.losses +
        "/" + state.reconnects : "");
  }

  function join(code) {
    code = (code || "").trim().toUpperCase();
    if (!code || state.joined || ws) return;
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const url = scheme + "//" + location.host + "/ws/operator?code=" + encodeURIComponent(code) +
      "&metrics=1&token=" + encodeURIComponent(token);
    state.code = code;
    state.closed = null;
    notice("");
    setMode("connecting");
    ws = new WebSocket(url);
    ws.addEventListener("message", (e) => {
      let ev;
      try { ev = JSON.parse(e.data); } catch (err) { return; }
      onEvent(ev);
    });
    ws.addEventListener("close", (e) => {
      const why = { 4404: "no device with this assist code", 4409: "the device already has an operator",
        1000: e.reason || "session ended" }[e.code] || ("operator connection closed (" + e.code + ")");
      state.closed = { code: e.code, reason: why };
      log("left: " + why);
      if (!state.joined || e.code !== 1000) notice("Session: " + why);
      ws = null;
      leaveCleanup();
    });
  }

  function leaveCleanup() {
    state.joined = false;
    closePeer();
    stopTimers();
    setMode("offline");
    $("session-label").textContent = "not joined";
    $("leave").disabled = true;
    refreshDevices();
  }

  function onJoined(ev) {
    state.joined = true;
    state.sessionId = ev.sessionId;
    state.device = ev.device || {};
    const d = state.device;
    $("session-label").textContent = d.assistCode + " · " + d.hostname + " / " + d.username + " / " + d.os;
    $("leave").disabled = false;
    $("session").hidden = false;
    log("joined " + d.assistCode + " (" + d.hostname + ", " + d.os + ")");
    startTerminal();
    startTimers();
    startPeer(ev.iceServers || []);
    refreshDevices();
  }

  function onEvent(ev) {
    switch (ev.event) {
      case "joined": onJoined(ev); break;
      case "client_message": onClientMessage(ev.message || {}); break;
      case "terminal_output": if (term) term.write(b64decode(ev.data)); break;
      case "screen_image": onRelayImage(ev); break;
      case "relay_started":
      case "relay_already_started":
        state.relayReason = ev.reason || "";
        log(ev.event === "relay_started" ? "relay on (asked by " + (ev.by || "") + "): " + (ev.reason || "")
          : "relay already on");
        closePeer();
        setMode("websocket");
        break;
      case "echo": onEcho(ev); break;
      case "client_closed": log("client connection closed (" + ev.code + ")"); break;
      case "error": log("server: " + ev.error); break;
      default: break;
    }
  }

  function onClientMessage(m) {
    switch (m.type) {
      case "metric_ping": return;
      case "metric_report":
        if (m.role === "client") {
          state.clientRttMs = m.serverRttMs || 0;
          state.losses = m.losses || 0;
          state.reconnects = m.reconnects || 0;
          if (["direct", "turn", "websocket"].includes(m.mode) && m.mode !== state.mode) setMode(m.mode);
          showLatency();
        }
        return;
      case "rtc_answer": onAnswer(m); break;
      case "rtc_ice_candidate": onRemoteCandidate(m); break;
      case "rtc_connected":
        state.rtc = "connected";
        setMode(m.mode || "direct");
        clearTimeout(rtcTimer);
        break;
      case "rtc_failed":
        state.rtcFailure = m.reason || "";
        state.rtc = "failed";
        closePeer();
        // The server starts the relay by itself unless told not to; asking
        // again is harmless (it answers relay_already_started).
        command({ cmd: "relay", reason: "WebRTC failed: " + (m.reason || "") });
        break;
      case "ui_frame_start": case "ui_frame_end":
        announceImage(m);
        if (m.type === "ui_frame_end") uiFinal(m);
        break;
      case "ui_action_result":
        state.lastResult = m;
        screenStatus("cursor at " + m.x + "," + m.y + " (screen pixels)");
        break;
      case "ui_error":
        state.lastUiError = m;
        screenStatus("screen request " + m.requestId + " " + m.status + ": " + m.error);
        uiFinal(m);
        break;
      case "ui_accepted": break;
      case "task_started": case "task_output": case "task_completed": case "task_rejected":
        onTaskMessage(m); break;
      case "client_session_ended":
        if (term) term.write("\r\n[the shell ended: " + (m.reason || "") + "]\r\n");
        break;
      default: break;
    }
    if (m.type && !m.type.startsWith("metric") && m.type !== "task_output") log("client: " + m.type +
      (m.reason ? " (" + m.reason + ")" : m.error ? " (" + m.error + ")" : ""));
  }

  // ------------------------------------------------------------- latency

  let echoTimer = null;
  let echoSeq = 0;
  const echoSent = new Map();

  function startTimers() {
    stopTimers();
    echoTimer = setInterval(() => {
      echoSeq += 1;
      echoSent.set(echoSeq, performance.now());
      command({ cmd: "echo", id: echoSeq });
    }, 2000);
  }

  function stopTimers() {
    clearInterval(echoTimer);
    echoTimer = null;
    echoSent.clear();
    setRefresh(false);
    setLive(false);
  }

  function onEcho(ev) {
    const sent = echoSent.get(ev.id);
    if (sent === undefined) return;
    echoSent.delete(ev.id);
    state.operatorRttMs = performance.now() - sent;
    showLatency();
    // The client shows the operator's round trip beside its own.
    const rtt = Math.round(state.operatorRttMs);
    sendMessage(rtt > 0 ? { type: "metric_report", role: "operator", serverRttMs: rtt }
      : { type: "metric_report", role: "operator" });
  }

  // ------------------------------------------------------------- WebRTC

  let pc = null;
  let channels = {};
  let rtcTimer = null;
  let remoteCandidates = [];

  function startPeer(iceServers) {
    if (typeof RTCPeerConnection === "undefined") {
      log("this browser has no WebRTC: asking for the relay");
      command({ cmd: "relay", reason: "the browser has no WebRTC" });
      return;
    }
    state.rtc = "offering";
    pc = new RTCPeerConnection({ iceServers });
    channels = {};
    remoteCandidates = [];
    for (const label of CHANNELS) {
      const dc = pc.createDataChannel(label);
      dc.binaryType = "arraybuffer";
      dc.onmessage = (e) => onChannelMessage(label, e.data);
      dc.onopen = () => log("data channel " + label + " open");
      dc.onclose = () => { if (pc) log("data channel " + label + " closed"); };
      channels[label] = dc;
    }
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      const c = e.candidate.toJSON();
      command({ cmd: "signal", message: { type: "rtc_ice_candidate", candidate: {
        candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex,
        usernameFragment: c.usernameFragment } } });
    };
    pc.onconnectionstatechange = () => {
      if (!pc) return;
      log("peer connection " + pc.connectionState);
      if (pc.connectionState === "failed" && state.mode !== "websocket") {
        command({ cmd: "relay", reason: "WebRTC failed in the browser" });
      }
    };
    rtcTimer = setTimeout(() => {
      if (state.mode !== "direct" && state.mode !== "turn" && state.mode !== "websocket") {
        log("WebRTC did not come up in time: asking for the relay");
        command({ cmd: "relay", reason: "WebRTC did not connect in time" });
      }
    }, RTC_TIMEOUT_MS);
    (async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      command({ cmd: "signal", message: { type: "rtc_offer", sdp: offer.sdp, sdpType: "offer" } });
    })().catch((e) => {
      log("WebRTC offer failed: " + e);
      command({ cmd: "relay", reason: "WebRTC offer failed in the browser" });
    });
  }

  function closePeer() {
    clearTimeout(rtcTimer);
    if (pc) {
      const p = pc;
      pc = null;
      channels = {};
      try { p.close(); } catch (e) { /* already closed */ }
    }
  }

  async function onAnswer(m) {
    if (!pc) return;
    try {
      await pc.setRemoteDescription({ type: m.sdpType || "answer", sdp: m.sdp });
      for (const c of remoteCandidates.splice(0)) await addRemote(c);
    } catch (e) {
      log("the client's answer was refused: " + e);
    }
  }

  async function addRemote(c) {
    try {
      await pc.addIceCandidate(c);
    } catch (e) {
      log("a client candidate was refused: " + e);
    }
  }

  function onRemoteCandidate(m) {
    if (!pc || !m.candidate) return;
    const c = { candidate: m.candidate.candidate, sdpMid: m.candidate.sdpMid,
      sdpMLineIndex: m.candidate.sdpMLineIndex };
    if (!pc.remoteDescription) remoteCandidates.push(c); else addRemote(c);
  }

  function rtcUp() {
    return (state.mode === "direct" || state.mode === "turn") && channels.terminal &&
      channels.terminal.readyState === "open";
  }

  function onChannelMessage(label, data) {
    const bytes = typeof data === "string" ? enc.encode(data) : new Uint8Array(data);
    if (label === "terminal") {
      if (term) term.write(bytes);
    } else if (label === "screen-v1") {
      screenChunk(bytes);
    }
  }

  // ------------------------------------------------------------- terminal

  function startTerminal() {
    if (!term) {
      term = new Terminal({ cursorBlink: true, convertEol: false, scrollback: 5000,
        fontFamily: "DejaVu Sans Mono, monospace", fontSize: 14 });
      fit = new FitAddon.FitAddon();
      term.loadAddon(fit);
      term.open($("terminal"));
      term.onData((text) => terminalInput(enc.encode(text)));
      term.onBinary((text) => terminalInput(Uint8Array.from(text, (ch) => ch.charCodeAt(0) & 0xff)));
      term.onResize(({ cols, rows }) => sendSize(cols, rows));
      window.addEventListener("resize", () => fitTerminal());
      state.terminalText = () => {
        const b = term.buffer.active;
        const lines = [];
        for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
        return lines.join("\n");
      };
    } else {
      term.reset();
    }
    heldInput = [];
    fitTerminal();
    sendSize(term.cols, term.rows);
    term.focus();
  }

  function fitTerminal() {
    if (fit && !$("session").hidden) {
      try { fit.fit(); } catch (e) { /* not visible yet */ }
    }
  }

  function sendSize(cols, rows) {
    state.termCols = cols;
    state.termRows = rows;
    $("term-size").textContent = cols + "×" + rows;
    if (state.joined) sendMessage({ type: "operator_resize", cols, rows });
  }

  function terminalInput(bytes) {
    if (rtcUp()) {
      channels.terminal.send(bytes);
    } else if (state.mode === "websocket") {
      command({ cmd: "terminalInput", data: b64encode(bytes) });
    } else {
      heldInput.push(bytes);  // sent once a path is there
    }
  }

  function flushHeldInput() {
    const held = heldInput;
    heldInput = [];
    for (const bytes of held) terminalInput(bytes);
  }

  // ------------------------------------------------------------- screen

  let uiSeq = 0;
  let uiQueue = [];
  let uiActive = null;
  let uiTimer = null;
  let lastImageAt = 0;
  let refreshTimer = null;
  const sentAt = new Map();  // requestId -> performance.now() when it was sent (the last few)
  const liveShown = [];      // performance.now() of the pictures shown live in the last two seconds

  function screenStatus(text) {
    $("screen-status").textContent = text;
  }

  function captureFields() {
    return { maxWidth: parseInt($("max-width").value, 10), imageFormat: $("format").value };
  }

  function uiRequest(action, fields) {
    uiQueue.push({ action, fields: fields || {} });
    pumpUi();
  }

  function pumpUi() {
    if (uiActive || !uiQueue.length || !state.joined) return;
    let next = uiQueue[0];
    if (next.action !== "capture" && (!state.lastImage || Date.now() - lastImageAt > FRESH_MS)) {
      next = { action: "capture", fields: {} };  // the client wants a fresh screenshot before input
    } else {
      uiQueue.shift();
    }
    uiSeq += 1;
    const requestId = "web-" + uiSeq + "-" + Math.random().toString(36).slice(2, 8);
    uiActive = requestId;
    const message = { type: "ui_request", requestId, action: next.action, ...captureFields(), ...next.fields };
    // Input is followed by a picture after a settling wait: the client's
    // shortest (100 ms) in live view, where the next pictures follow anyway.
    if (next.action !== "capture" && message.delayMs === undefined) message.delayMs = state.live.on ? 100 : 150;
    sentAt.set(requestId, performance.now());
    while (sentAt.size > 16) sentAt.delete(sentAt.keys().next().value);
    sendMessage(message);
    uiTimer = setTimeout(() => { log("no answer to " + requestId); uiActive = null; pumpUi(); },
      UI_FINAL_TIMEOUT_MS);
  }

  function uiFinal(m) {
    if (m.requestId !== uiActive) return;
    clearTimeout(uiTimer);
    uiActive = null;
    if (m.type === "ui_frame_end") lastImageAt = Date.now();
    pumpUi();
    // After an error, live view waits a second rather than asking again at once.
    if (m.type === "ui_error") setTimeout(pumpLive, 1000); else pumpLive();
  }

  // Live view: the next picture is asked for as soon as the previous
  // request's final message arrived (one request in flight, input first),
  // and not while the tab is hidden.
  function pumpLive() {
    const live = state.live;
    live.paused = document.hidden;
    if (!live.on || live.paused || uiActive || uiQueue.length || !state.joined) return;
    uiRequest("capture");
  }

  function setLive(on) {
    state.live.on = on;
    $("live").checked = on;
    liveShown.length = 0;
    state.live.fps = 0;
    if (on) setRefresh(false);
    showLiveStats();
    pumpLive();
  }

  function showLiveStats() {
    const live = state.live;
    const last = live.latencyMs[live.latencyMs.length - 1];
    $("live-stats").textContent = !live.on ? "" : live.paused ? "live: paused (tab hidden)"
      : "live: " + live.fps.toFixed(1) + " frames/s" + (last !== undefined ? ", " + Math.round(last) +
        " ms request to picture" : "");
  }

  function liveFrameShown(requestId) {
    const live = state.live;
    if (!live.on) return;
    const now = performance.now();
    const t0 = sentAt.get(requestId);
    if (t0 !== undefined) {
      live.latencyMs.push(now - t0);
      if (live.latencyMs.length > 300) live.latencyMs.shift();
    }
    live.frames += 1;
    live.lastShownAt = now;
    liveShown.push(now);
    while (liveShown.length && now - liveShown[0] > 2000) liveShown.shift();
    live.fps = liveShown.length > 1 ? (liveShown.length - 1) * 1000 / (now - liveShown[0]) : 0;
    showLiveStats();
  }

  function setRefresh(on) {
    clearInterval(refreshTimer);
    refreshTimer = null;
    $("refresh").checked = on;
    if (on && state.live.on) setLive(false);
    if (on) {
      refreshTimer = setInterval(() => {
        if (!uiActive && !uiQueue.length) uiRequest("capture");
      }, 1000);
    }
  }

  function showImage(bytes, info, via) {
    const kind = info.imageFormat === "png" ? "image/png" : "image/jpeg";
    const url = URL.createObjectURL(new Blob([bytes], { type: kind }));
    const img = $("screen");
    const old = img.src;
    img.onload = () => {
      state.lastImage = { requestId: info.requestId, verified: info.verified, byteCount: bytes.length,
        width: img.naturalWidth, height: img.naturalHeight, via, format: info.imageFormat };
      state.images += 1;
      screenStatus("screenshot " + info.requestId + ": " + img.naturalWidth + "×" + img.naturalHeight + " " +
        info.imageFormat + ", " + bytes.length + " bytes over " + via + ", SHA-256 " +
        (info.verified ? "checked" : "MISMATCH"));
      if (old && old.startsWith("blob:")) URL.revokeObjectURL(old);
      liveFrameShown(info.requestId);
    };
    img.src = url;
  }

  async function onRelayImage(ev) {
    if (!ev.verified) {
      screenStatus("screenshot " + ev.requestId + " arrived damaged (SHA-256 mismatch)");
      return;
    }
    const path = "/devices/" + encodeURIComponent(state.code) + "/images/" + encodeURIComponent(ev.requestId);
    const resp = await fetch(apiURL(path), { cache: "no-store" });
    if (!resp.ok) return;
    const bytes = new Uint8Array(await resp.arrayBuffer());
    const digest = hex(await sha256(bytes));
    showImage(bytes, { ...ev, verified: digest === ev.sha256 }, "websocket");
  }

  // Screenshots over the "screen-v1" channel: mux frames (32-byte header,
  // kind 3, the request tag = SHA-256(requestId)[0:16], chunks from 1),
  // joined to their "ui_frame_start" announcement in either order.
  const pending = new Map();  // tag hex -> {announce, chunks: Map(seq -> bytes)}

  function pendingEntry(tag) {
    let e = pending.get(tag);
    if (!e) {
      e = { announce: null, chunks: new Map(), size: 0 };
      pending.set(tag, e);
      while (pending.size > 4) pending.delete(pending.keys().next().value);
    }
    return e;
  }

  function screenChunk(bytes) {
    if (bytes.length < 32 || bytes[0] !== 0x56 || bytes[1] !== 0x54 || bytes[2] !== 0x32 || bytes[3] !== 0 ||
      bytes[4] !== 1 || bytes[5] !== 3) {
      return;
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const seq = view.getUint32(8);
    const length = view.getUint32(12);
    if (seq === 0 || length > 16384 || bytes.length !== 32 + length) return;
    const tag = hex(bytes.subarray(16, 32));
    const e = pendingEntry(tag);
    if (e.chunks.has(seq)) return;
    e.size += length;
    if (e.size > 12582912) { pending.delete(tag); return; }
    e.chunks.set(seq, bytes.slice(32));
    completeImage(tag);
  }

  async function announceImage(m) {
    if (typeof m.requestId !== "string") return;
    const tag = hex((await sha256(enc.encode(m.requestId))).subarray(0, 16));
    const e = pendingEntry(tag);
    if (!e.announce) e.announce = m;
    completeImage(tag);
  }

  async function completeImage(tag) {
    const e = pending.get(tag);
    if (!e || !e.announce || e.chunks.size < e.announce.chunkCount) return;
    pending.delete(tag);
    const a = e.announce;
    const data = new Uint8Array(e.size);
    let off = 0;
    let whole = true;
    for (let i = 1; i <= a.chunkCount; i++) {
      const c = e.chunks.get(i);
      if (!c) { whole = false; break; }
      data.set(c, off);
      off += c.length;
    }
    const digest = whole ? hex(await sha256(data)) : "";
    const verified = whole && data.length === a.byteCount && digest === a.sha256;
    if (!verified) {
      screenStatus("screenshot " + a.requestId + " arrived damaged (SHA-256 mismatch)");
      return;
    }
    showImage(data, { ...a, verified }, "WebRTC");
  }

  // The picture's size is the one shown last (state.lastImage): while the
  // next picture loads, the element's natural size may read as 0, which
  // would send every click to the screen's corner.
  function imagePoint(e) {
    const r = $("screen").getBoundingClientRect();
    const w = state.lastImage.width, h = state.lastImage.height;
    const x = Math.floor((e.clientX - r.left) * w / r.width);
    const y = Math.floor((e.clientY - r.top) * h / r.height);
    return { x: Math.max(0, Math.min(w - 1, x)), y: Math.max(0, Math.min(h - 1, y)) };
  }

  const KEY_NAMES = {
    Enter: "enter", Tab: "tab", " ": "space", Backspace: "backspace", Delete: "delete", Escape: "escape",
    ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home", End: "end",
    PageUp: "pageup", PageDown: "pagedown", Insert: "insert",
  };
  let typed = "";
  let typedTimer = null;

  function flushTyped() {
    clearTimeout(typedTimer);
    if (typed) uiRequest("text", { text: typed });
    typed = "";
  }

  function onScreenKey(e) {
    if (!state.lastImage) return;
    const mods = [];
    if (e.ctrlKey) mods.push("ctrl");
    if (e.altKey) mods.push("alt");
    if (e.metaKey) mods.push("cmd");
    if (["Control", "Alt", "Shift", "Meta"].includes(e.key)) return;
    e.preventDefault();
    if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey && e.key !== " ") {
      typed += e.key;
      clearTimeout(typedTimer);
      typedTimer = setTimeout(flushTyped, 300);
      return;
    }
    flushTyped();
    let name = KEY_NAMES[e.key] || (/^F([1-9]|1[0-9]|2[0-4])$/.test(e.key) ? e.key.toLowerCase() : null);
    if (!name && e.key.length === 1) name = e.key.toLowerCase();
    if (!name) return;
    if (e.shiftKey && e.key.length !== 1) mods.push("shift");
    uiRequest("key", { key: name, modifiers: mods });
  }

  // ------------------------------------------------------------- tasks

  const taskRequests = new Map();

  function taskView(taskId) {
    let el = document.getElementById("task-" + taskId);
    if (!el) {
      el = document.createElement("div");
      el.className = "task";
      el.id = "task-" + taskId;
      el.innerHTML = '<div class="task-head"><span class="id"></span><span class="cmd"></span>' +
        '<span class="status">sent</span><button class="cancel">Cancel</button></div><pre class="out"></pre>';
      el.querySelector(".id").textContent = taskId;
      el.querySelector(".cancel").addEventListener("click", () => {
        sendMessage({ type: "task_cancel", taskId });
        log("cancel asked for " + taskId);
      });
      $("tasks").prepend(el);
    }
    return el;
  }

  async function startTask(command, timeoutSeconds) {
    const hash = hex(await sha256(enc.encode(command)));
    const taskId = "task-web-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 8);
    const request = { type: "task_start", taskId, payloadHash: hash, command,
      timeoutMs: Math.round(timeoutSeconds * 1000), deviceId: state.device.deviceId };
    taskRequests.set(taskId, request);
    state.tasks[taskId] = { command, status: "sent", output: "", exitCode: null, error: "" };
    const el = taskView(taskId);
    el.querySelector(".cmd").textContent = command;
    $("repeat-id").value = taskId;
    sendMessage(request);
  }

  function repeatTask(taskId) {
    const request = taskRequests.get(taskId);
    if (!request) {
      log("no task " + taskId + " was started from this page");
      return;
    }
    state.tasks[taskId].status = "repeated";
    taskView(taskId).querySelector(".status").textContent = "repeated";
    sendMessage(request);
  }

  function onTaskMessage(m) {
    const t = state.tasks[m.taskId] || (state.tasks[m.taskId] = { command: "", status: "", output: "",
      exitCode: null, error: "" });
    const el = taskView(m.taskId);
    const status = el.querySelector(".status");
    if (m.type === "task_started") {
      t.status = "running";
    } else if (m.type === "task_output") {
      const text = dec.decode(b64decode(m.data), { stream: false });
      t.output += text;
      const span = document.createElement("span");
      if (m.stream === "stderr") span.className = "stderr";
      span.textContent = text;
      el.querySelector(".out").appendChild(span);
    } else {
      t.status = m.status || (m.type === "task_rejected" ? "rejected" : "");
      t.exitCode = m.exitCode === undefined ? null : m.exitCode;
      t.error = m.error || "";
      t.replies = (t.replies || 0) + 1;
      el.querySelector(".cancel").disabled = true;
    }
    status.textContent = t.status + (t.exitCode !== null ? " · exit " + t.exitCode : "") +
      (t.error ? " · " + t.error : "");
  }

  // ------------------------------------------------------------- wiring

  function wire() {
    $("join-form").addEventListener("submit", (e) => { e.preventDefault(); join($("join-code").value); });
    $("leave").addEventListener("click", () => command({ cmd: "end", reason: "operator left the console" }));
    $("capture").addEventListener("click", () => uiRequest("capture"));
    $("refresh").addEventListener("change", (e) => setRefresh(e.target.checked));
    $("live").addEventListener("change", (e) => setLive(e.target.checked));
    document.addEventListener("visibilitychange", () => { showLiveStats(); pumpLive(); });
    $("type-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const text = $("type-text").value;
      if (text) uiRequest("text", { text });
      $("type-text").value = "";
    });
    const img = $("screen");
    img.addEventListener("click", (e) => {
      if (!state.lastImage || e.detail > 1) return;
      $("screen-box").focus();
      uiRequest("click", { ...imagePoint(e), button: "left", clicks: 1 });
    });
    img.addEventListener("dblclick", (e) => {
      if (state.lastImage) uiRequest("double_click", { ...imagePoint(e), button: "left" });
    });
    img.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      if (state.lastImage) uiRequest("click", { ...imagePoint(e), button: "right", clicks: 1 });
    });
    img.addEventListener("auxclick", (e) => {
      if (e.button === 1 && state.lastImage) uiRequest("click", { ...imagePoint(e), button: "center", clicks: 1 });
    });
    img.addEventListener("wheel", (e) => {
      e.preventDefault();
      if (!state.lastImage) return;
      const step = (v) => (v > 0 ? 1 : v < 0 ? -1 : 0);
      uiRequest("scroll", { ...imagePoint(e), deltaX: step(e.deltaX), deltaY: step(e.deltaY) });
    }, { passive: false });
    $("screen-box").addEventListener("keydown", onScreenKey);
    $("task-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const cmd = $("task-command").value.trim();
      const limit = parseFloat($("task-timeout").value) || 30;
      if (cmd && state.joined) startTask(cmd, limit);
    });
    $("repeat-form").addEventListener("submit", (e) => {
      e.preventDefault();
      if (state.joined) repeatTask($("repeat-id").value.trim());
    });
  }

  wire();
  if (!token) {
    notice("This page needs the operator token: open the console URL the server printed (…/?token=…).");
  } else {
    refreshDevices();
    setInterval(() => { if (!state.joined) refreshDevices(); }, 2000);
    const code = params.get("code");
    if (code) join(code);
  }
})();

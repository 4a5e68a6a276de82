// What every page of the user interface shares: the connection to the agent, the window's own
// title bar (the window is frameless), the banner shown while the agent is away, in-page dialogs,
// and requests that give up with a plain message when no answer comes.
//
// The agent's WebSocket port and per-start token travel in the page's fragment
// (#kavoWsPort=…&kavoToken=…); the agent replays its last navigation to each page that connects,
// which a page confirms when it names itself and follows otherwise, carrying the port and token.
(function () {
  "use strict";

  var STYLE = [
    ".kavo-titlebar { position: sticky; top: 0; z-index: 20; display: flex; align-items: center; height: 34px;",
    "  padding-left: 14px; background: #101317; border-bottom: 1px solid #2a3039; color: #8a93a0;",
    "  font: 13px/1 system-ui, sans-serif; -webkit-app-region: drag; user-select: none; }",
    ".kavo-titlebar .kavo-title { flex: 1; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }",
    ".kavo-titlebar button { -webkit-app-region: no-drag; width: 46px; height: 34px; margin: 0; padding: 0;",
    "  border: none; border-radius: 0; background: none; color: #c4cad3; font: 15px/1 system-ui, sans-serif; }",
    ".kavo-titlebar button:hover, .kavo-titlebar button:focus-visible { background: #262b33; outline: none; }",
    ".kavo-titlebar button.kavo-close:hover, .kavo-titlebar button.kavo-close:focus-visible { background: #c42b1c; color: #fff; }",
    ".kavo-banner { position: sticky; top: 34px; z-index: 19; margin: 0; padding: 9px 20px; background: #5a2a27;",
    "  color: #ffe3e0; border-bottom: 1px solid #e0625a; font: 14px/1.4 system-ui, sans-serif; }",
    ".kavo-banner[hidden] { display: none; }",
    "dialog.kavo-dialog { border: 1px solid #2a3039; border-radius: 10px; background: #1d2128; color: #d8dde5;",
    "  padding: 18px 20px; min-width: 320px; max-width: 440px; font: 14px/1.45 system-ui, sans-serif; }",
    "dialog.kavo-dialog::backdrop { background: rgba(0, 0, 0, .55); }",
    "dialog.kavo-dialog h2 { margin: 0 0 8px; font-size: 16px; color: #d8dde5; text-transform: none; letter-spacing: 0; }",
    "dialog.kavo-dialog p { margin: 0 0 12px; color: #b7bec8; }",
    "dialog.kavo-dialog input { width: 100%; margin: 0 0 12px; }",
    "dialog.kavo-dialog .kavo-buttons { display: flex; justify-content: flex-end; gap: 8px; }",
    "dialog.kavo-dialog .kavo-danger { border-color: #e0625a; color: #ffb4ad; }",
    ":disabled { cursor: not-allowed; }",
    "fieldset:disabled { opacity: .6; }"
  ].join("\n");

  function withoutFragment(url) {
    var u = new URL(url, location.href);
    u.hash = "";
    return u.href;
  }

  function element(tag, attributes, text) {
    var e = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (k) { e.setAttribute(k, attributes[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The shell's page bridge; absent when a page is opened in an ordinary browser.
  function windowCommand(name) {
    if (typeof window.cefQuery === "function") window.cefQuery({ request: "window:" + name });
  }

  // The title bar: the whole bar moves the window, its buttons do not.
  function addTitleBar(title) {
    var style = element("style");
    style.textContent = STYLE;
    document.head.appendChild(style);
    var bar = element("div", { "class": "kavo-titlebar", role: "banner" });
    bar.appendChild(element("span", { "class": "kavo-title" }, title || document.title));
    [["minimize", "Minimise", "\u2013"], ["maximize", "Maximise", "\u25a1"], ["close", "Close", "\u2715"]]
      .forEach(function (b) {
        var button = element("button", { type: "button", "class": "kavo-" + b[0], "aria-label": b[1], title: b[1],
                                          "data-window": b[0] }, b[2]);
        button.addEventListener("click", function () { windowCommand(b[0]); });
        bar.appendChild(button);
      });
    bar.addEventListener("dblclick", function (event) {
      if (event.target === bar || event.target.classList.contains("kavo-title")) windowCommand("maximize");
    });
    var banner = element("div", { "class": "kavo-banner", role: "alert", id: "kavo-banner" });
    banner.hidden = true;
    document.body.insertBefore(banner, document.body.firstChild);
    document.body.insertBefore(bar, banner);
    return banner;
  }

  // In-page dialogs. options: title, text, confirm (button text), danger, input (initial text),
  // label (of the input), validate(text) → error text or "". Resolves with true/false, or the
  // entered text / null when an input is asked for.
  function dialog(options) {
    return new Promise(function (resolve) {
      var d = element("dialog", { "class": "kavo-dialog", "aria-labelledby": "kavo-dialog-title" });
      d.appendChild(element("h2", { id: "kavo-dialog-title" }, options.title || ""));
      if (options.text) d.appendChild(element("p", {}, options.text));
      var input = null;
      var error = element("p", { "class": "error", role: "alert" });
      error.hidden = true;
      if (options.input !== undefined) {
        input = element("input", { type: "text", "aria-label": options.label || options.title || "", maxlength: "64" });
        input.value = options.input;
        d.appendChild(input);
        d.appendChild(error);
      }
      var buttons = element("div", { "class": "kavo-buttons" });
      var cancel = element("button", { type: "button" }, "Cancel");
      var ok = element("button", { type: "button", "class": options.danger ? "kavo-danger" : "" }, options.confirm || "OK");
      buttons.appendChild(cancel);
      buttons.appendChild(ok);
      d.appendChild(buttons);
      document.body.appendChild(d);
      function close(result) {
        d.close();
        d.remove();
        resolve(result);
      }
      function accept() {
        if (!input) return close(true);
        var problem = options.validate ? options.validate(input.value) : "";
        if (problem) {
          error.textContent = problem;
          error.hidden = false;
          input.focus();
          return;
        }
        close(input.value);
      }
      cancel.addEventListener("click", function () { close(input ? null : false); });
      ok.addEventListener("click", accept);
      if (input) input.addEventListener("keydown", function (e) { if (e.key === "Enter") accept(); });
      d.addEventListener("cancel", function (e) { e.preventDefault(); close(input ? null : false); });
      d.showModal();
      (input || (options.danger ? cancel : ok)).focus();
    });
  }

  // options: page (the page's name in its frames), title (of the title bar), onFrame(frame),
  // onLink(state, text), onOpen() (after "uiReady" was sent), onLeave() (before the page follows
  // a navigation), awayText (the banner's text while the agent cannot be reached).
  // Returns { send, request, params, online } or null without an address.
  function connect(options) {
    var params = new URLSearchParams(location.hash.replace(/^#/, ""));
    var port = params.get("kavoWsPort");
    var token = params.get("kavoToken");
    var ws = null;
    var retryMs = 500;
    var banner = options.titleBar === false ? null : addTitleBar(options.title);
    var pending = {};
    var serial = 0;
    var everOnline = false;

    function link(state, text) {
      if (banner) {
        var away = state !== "online" && (everOnline || state === "offline");
        banner.hidden = !away;
        banner.textContent = away ? awayText(text) : "";
      }
      if (options.onLink) options.onLink(state, text);
    }
    function awayText(text) {
      if (text === "Opened elsewhere") return "This page was opened in another window. Close this one.";
      if (text === "Not accepted") return "The agent did not accept this window. Restart KAVO Studio.";
      if (text === "No agent address") return "The agent's address is missing. Start KAVO Studio again.";
      return options.awayText || "The KAVO agent is not running. Changes cannot be made until it is back; reconnecting…";
    }

    function online() { return !!ws && ws.readyState === WebSocket.OPEN; }
    function send(frame) {
      if (!online()) return false;
      ws.send(JSON.stringify(frame));
      return true;
    }

    // A frame that expects an answer carrying its "requestId". handlers: done(answer),
    // failed(text) for a refusal (not sent) or a time-out. Returns the request id, or "" when it
    // could not be sent.
    function request(frame, handlers, timeoutMs) {
      handlers = handlers || {};
      serial += 1;
      var id = frame.requestId = options.page + "-" + serial;
      if (!send(frame)) {
        if (handlers.failed) handlers.failed("Not sent: the agent is not running.");
        return "";
      }
      pending[id] = {
        handlers: handlers,
        timer: setTimeout(function () {
          delete pending[id];
          if (handlers.failed) handlers.failed("No answer within " + Math.round((timeoutMs || 8000) / 1000) +
                                               " seconds. Please try again.");
        }, timeoutMs || 8000)
      };
      return id;
    }
    function settle(frame) {
      var id = frame.requestId;
      var entry = id && pending[id];
      if (!entry) return;
      clearTimeout(entry.timer);
      delete pending[id];
      if (entry.handlers.done) entry.handlers.done(frame);
    }

    function follow(frame) {
      var target = new URL(frame.url, location.href);
      if (withoutFragment(target.href) === withoutFragment(location.href)) {
        send({ op: "__navigated", page: frame.page || "", deviceId: frame.deviceId || "", ok: true });
        return;
      }
      var carried = new URLSearchParams(target.hash.replace(/^#/, ""));
      carried.set("kavoWsPort", port);
      carried.set("kavoToken", token);
      target.hash = carried.toString();
      if (options.onLeave) options.onLeave();
      location.replace(target.href);
    }

    function open() {
      ws = new WebSocket("ws://127.0.0.1:" + port + "/?token=" + encodeURIComponent(token));
      ws.onopen = function () {
        retryMs = 500;
        everOnline = true;
        link("online", "Connected");
        send({ op: "uiReady", page: options.page });
        if (options.onOpen) options.onOpen();
      };
      ws.onmessage = function (event) {
        var frame;
        try { frame = JSON.parse(event.data); } catch (e) { return; }
        if (!frame || typeof frame !== "object") return;
        if (frame.op === "__navigate" && typeof frame.url === "string") { follow(frame); return; }
        options.onFrame(frame);
        settle(frame);
      };
      ws.onclose = function (event) {
        // Requests in flight will get no answer from this connection.
        Object.keys(pending).forEach(function (id) {
          var entry = pending[id];
          clearTimeout(entry.timer);
          delete pending[id];
          if (entry.handlers.failed) entry.handlers.failed("The agent went away before it answered.");
        });
        // 1000: another window took the connection over; 1008: the token is not this agent's.
        if (event.code === 1000 || event.code === 1008) {
          link("offline", event.code === 1008 ? "Not accepted" : "Opened elsewhere");
          return;
        }
        link("connecting", "Reconnecting…");
        setTimeout(open, retryMs);
        retryMs = Math.min(retryMs * 2, 5000);
      };
    }

    if (!/^\d+$/.test(port || "") || !token) {
      link("offline", "No agent address");
      return null;
    }
    // The agent serves the user's mic-test recordings only to requests carrying its token.
    document.cookie = "kavoToken=" + encodeURIComponent(token) + "; path=/mictest/; SameSite=Strict";
    link("connecting", "Connecting…");
    open();
    return { send: send, request: request, params: params, online: online };
  }

  // Calls fn at most every intervalMs while calls keep coming, and once more with the last
  // arguments after they stop: sliders apply while they are dragged without flooding the agent.
  function throttle(fn, intervalMs) {
    var last = 0;
    var timer = null;
    var args = null;
    function run() {
      timer = null;
      last = Date.now();
      fn.apply(null, args);
    }
    return function () {
      args = arguments;
      var wait = intervalMs - (Date.now() - last);
      if (wait <= 0 && !timer) run();
      else if (!timer) timer = setTimeout(run, Math.max(wait, 0));
    };
  }

  window.KavoPage = { connect: connect, dialog: dialog, throttle: throttle };
})();

// The connection every page of the user interface keeps to the agent. The agent's WebSocket port
// and per-start token travel in the page's fragment (#kavoWsPort=…&kavoToken=…); the agent
// replays its last navigation to each page that connects, which a page confirms when it names
// itself and follows otherwise, carrying the port and token along.
(function () {
  "use strict";

  function withoutFragment(url) {
    var u = new URL(url, location.href);
    u.hash = "";
    return u.href;
  }

  // options: page (the page's name in its frames), onFrame(frame), onLink(state, text),
  // onOpen() (after "uiReady" was sent), onLeave() (before the page follows a navigation). Returns { send, params } or null without an address.
  function connect(options) {
    var params = new URLSearchParams(location.hash.replace(/^#/, ""));
    var port = params.get("kavoWsPort");
    var token = params.get("kavoToken");
    var ws = null;
    var retryMs = 500;
    var link = options.onLink || function () {};

    function send(frame) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(frame));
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
        link("online", "Connected");
        send({ op: "uiReady", page: options.page });
        if (options.onOpen) options.onOpen();
      };
      ws.onmessage = function (event) {
        var frame;
        try { frame = JSON.parse(event.data); } catch (e) { return; }
        if (!frame || typeof frame !== "object") return;
        if (frame.op === "__navigate" && typeof frame.url === "string") follow(frame);
        else options.onFrame(frame);
      };
      ws.onclose = function (event) {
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
    return { send: send, params: params };
  }

  window.KavoPage = { connect: connect };
})();

// The page bridge: window.cefQuery({request, onSuccess, onFailure}) and
// window.cefQueryCancel(id), carried to the shell over the web channel. Queries made before
// the channel is up wait for it. Appended to qwebchannel.js and run before the page's scripts.
// It also makes the page's draggable regions move the frameless window: a press of the main
// button on an element whose nearest "-webkit-app-region" is "drag" (not "no-drag").
(function () {
  "use strict";
  var shell = null;
  var waiting = [];
  var queries = {};
  var nextId = 1;

  function send(id) {
    var query = queries[id];
    shell.query(query.request, function (reply) {
      if (!queries[id]) return;            // cancelled meanwhile
      delete queries[id];
      if (reply.ok) {
        if (query.onSuccess) query.onSuccess(reply.response);
      } else if (query.onFailure) {
        query.onFailure(reply.code, reply.message);
      }
    });
  }

  window.cefQuery = function (query) {
    var id = nextId++;
    queries[id] = {
      request: String(query && query.request),
      onSuccess: query && query.onSuccess,
      onFailure: query && query.onFailure
    };
    if (shell) send(id); else waiting.push(id);
    return id;
  };

  window.cefQueryCancel = function (id) { delete queries[id]; };

  function appRegion(element) {
    for (var e = element; e && e.nodeType === 1; e = e.parentElement) {
      var region = getComputedStyle(e).getPropertyValue("-webkit-app-region").trim();
      if (region === "drag" || region === "no-drag") return region;
    }
    return "";
  }

  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || !shell || appRegion(event.target) !== "drag") return;
    event.preventDefault();
    shell.beginWindowMove();
  }, true);

  new QWebChannel(qt.webChannelTransport, function (channel) {
    shell = channel.objects.kavoShell;
    waiting.splice(0).forEach(send);
  });
})();

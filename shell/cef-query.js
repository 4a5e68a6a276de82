// The page bridge: window.cefQuery({request, onSuccess, onFailure}) and
// window.cefQueryCancel(id), carried to the shell over the web channel. Queries made before
// the channel is up wait for it. Appended to qwebchannel.js and run before the page's scripts.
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

  new QWebChannel(qt.webChannelTransport, function (channel) {
    shell = channel.objects.kavoShell;
    waiting.splice(0).forEach(send);
  });
})();

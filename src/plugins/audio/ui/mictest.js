// The device page's microphone test: records a few seconds through the effect, then plays the
// unprocessed take (a.wav) and the take processed with the current settings (b1.wav, b2.wav …)
// from the agent's "/mictest/" files. "Render again" processes the same take with the settings
// as they are now. device.js hands this file its "micTest" frames, the effect's refusals of the
// "micTest/" requests, and its request function.
(function () {
  "use strict";

  var request = null;
  var captureId = "";
  var timer = null;
  var startedAt = 0;
  var durationMs = 0;

  function $(id) { return document.getElementById(id); }

  function status(text, isError) {
    var line = $("mictest-status");
    line.textContent = text;
    line.classList.toggle("error", !!isError);
  }
  // value null: busy without a known end.
  function progress(value) {
    var bar = $("mictest-progress");
    bar.hidden = value === undefined;
    if (value === null) bar.removeAttribute("value");
    else if (value !== undefined) bar.value = value;
  }
  function buttons(recording) {
    $("mictest-record").disabled = recording;
    $("mictest-stop").disabled = !recording;
    $("mictest-render").disabled = recording || !captureId;
  }
  function stopClock() {
    if (timer) window.clearInterval(timer);
    timer = null;
  }
  function processing() {
    stopClock();
    buttons(false);
    $("mictest-render").disabled = true;
    status("Processing…");
    progress(null);
  }

  function record() {
    if (!request) return;
    durationMs = Number($("mictest-duration").value) || 5000;
    captureId = "";
    $("mictest-a").removeAttribute("src");
    $("mictest-b").removeAttribute("src");
    buttons(true);
    status("Starting…");
    progress(0);
    request({ op: "micTest", action: "start", durationMs: durationMs });
  }

  function onAck(frame) {
    if (!frame.ok) {
      stopClock();
      buttons(false);
      progress(undefined);
      status(frame.error || "The mic test could not start.", true);
      return;
    }
    if (frame.action === "start") {
      captureId = frame.captureId || "";
      durationMs = frame.durationMs || durationMs;
      startedAt = Date.now();
      status("Recording… speak now");
      stopClock();
      timer = window.setInterval(function () {
        var done = Math.min(1, (Date.now() - startedAt) / durationMs);
        progress(done);
        if (done >= 1) processing();
      }, 100);
    } else if (frame.action === "stop") {
      processing();
    } else if (frame.action === "render") {
      processing();
    }
  }

  function onFrame(frame) {
    if (frame.op === "event") {
      // The effect turned the recording request down (no stream, a recording running …).
      stopClock();
      progress(undefined);
      buttons(false);
      status(((frame.payload || {}).error || {}).message || "The microphone could not record.", true);
      return;
    }
    if (frame.captureId && captureId && frame.captureId !== captureId) return;
    if (frame.event === "ack") { onAck(frame); return; }
    stopClock();
    progress(undefined);
    buttons(false);
    if (frame.event === "ready") {
      $("mictest-a").src = frame.aUrl;
      $("mictest-b").src = frame.bUrl;
      status("Recorded " + (frame.durationMs / 1000).toFixed(1) + " s at " + frame.fs + " Hz, " +
             frame.ch + (frame.ch === 1 ? " channel" : " channels") +
             (frame.dropped ? " (" + frame.dropped + " frames lost)" : ""));
    } else if (frame.event === "rendered") {
      $("mictest-b").src = frame.bUrl;
      status("Processed again with the current settings");
    } else if (frame.event === "error") {
      status(frame.error || "The mic test failed.", true);
    }
  }

  $("mictest-record").addEventListener("click", record);
  $("mictest-stop").addEventListener("click", function () {
    if (request) request({ op: "micTest", action: "stop" });
  });
  $("mictest-render").addEventListener("click", function () {
    if (request && captureId) request({ op: "micTest", action: "render", captureId: captureId });
  });
  buttons(false);

  window.KavoMicTest = {
    attach: function (requestFn) { request = requestFn; },
    onFrame: onFrame
  };
})();

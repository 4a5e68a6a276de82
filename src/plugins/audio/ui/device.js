// The "Taluma M1" device page: profile choice and editing, the equaliser's bands and the main
// controls of each processor of the voice chain. Every edit is one "set" with target "apo"; the
// plug-in stores it and passes the values of the active profile on to the running effect.
(function () {
  "use strict";

  // The voice chain in processing order, with the controls the page offers for each unit.
  var MODULES = [
    { key: "APO", title: "Processing", controls: [] },
    { key: "de_popper", title: "De-popper", controls: [
      { key: "trigger_db", label: "Trigger", min: -60, max: 0, step: 1, unit: "dB" },
      { key: "reduction_db", label: "Reduction", min: -40, max: 0, step: 1, unit: "dB" }] },
    { key: "Rnnoise", title: "Noise suppression", controls: [] },
    { key: "de_esser", title: "De-esser", controls: [
      { key: "threshold_db", label: "Threshold", min: -60, max: 0, step: 1, unit: "dB" },
      { key: "max_reduction_db", label: "Max reduction", min: 0, max: 24, step: 0.5, unit: "dB" }] },
    { key: "noise_gate", title: "Noise gate", controls: [
      { key: "threshold_db", label: "Threshold", min: -90, max: 0, step: 1, unit: "dB" },
      { key: "attenuation_db", label: "Attenuation", min: -60, max: 0, step: 1, unit: "dB" },
      { key: "release_ms", label: "Release", min: 10, max: 1000, step: 5, unit: "ms" }] },
    { key: "auto_gain", title: "Automatic gain", controls: [
      { key: "target_voice_db", label: "Target", min: -60, max: -10, step: 1, unit: "dB" },
      { key: "max_gain_db", label: "Max gain", min: 0, max: 24, step: 0.5, unit: "dB" }] },
    { key: "compressor", title: "Compressor", controls: [
      { key: "threshold_db", label: "Threshold", min: -60, max: 0, step: 1, unit: "dB" },
      { key: "ratio", label: "Ratio", min: 1, max: 20, step: 0.1, unit: ":1" },
      { key: "makeup_db", label: "Make-up", min: 0, max: 24, step: 0.5, unit: "dB" }] },
    { key: "reverb_compressor", title: "Room reduction", controls: [
      { key: "max_reduction_db", label: "Max reduction", min: 0, max: 24, step: 0.5, unit: "dB" },
      { key: "mix", label: "Mix", min: 0, max: 1, step: 0.01, unit: "" }] },
    { key: "ir_reverb", title: "Reverb", controls: [
      { key: "mix", label: "Mix", min: 0, max: 1, step: 0.01, unit: "" },
      { key: "tail_ms", label: "Tail", min: 10, max: 2000, step: 10, unit: "ms" }] },
    { key: "limiter", title: "Limiter", controls: [
      { key: "ceiling_dbFs", label: "Ceiling", min: -24, max: 0, step: 0.5, unit: "dBFS" },
      { key: "release_ms", label: "Release", min: 1, max: 500, step: 1, unit: "ms" }] }
  ];
  var BAND_TYPES = [["peaking", "Peak"], ["low_shelf", "Low shelf"], ["high_shelf", "High shelf"],
                    ["hpf", "High pass"], ["lpf", "Low pass"]];

  var connection = null;
  var serial = 0;
  var deviceId = "";
  var state = { profile: {}, profiles: {}, profileOrder: [], activeProfile: "" };

  function $(id) { return document.getElementById(id); }
  function flag(value) { return value === true || value === 1; }

  function send(frame) {
    frame.page = "device";
    if (deviceId) frame.deviceId = deviceId;
    if (connection) connection.send(frame);
  }
  function request(frame) {
    serial += 1;
    frame.requestId = "device-" + serial;
    send(frame);
  }
  function setValue(path, value) { request({ op: "set", path: path, value: value, target: "apo" }); }

  function setLink(stateName, text) {
    $("link").dataset.state = stateName;
    $("link").textContent = text;
  }
  function showError(text) {
    $("profile-error").textContent = text || "";
    $("profile-error").hidden = !text;
  }

  function option(value, text) {
    var o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    return o;
  }

  function renderProfiles() {
    var select = $("profile");
    select.textContent = "";
    state.profileOrder.forEach(function (id) {
      var p = state.profiles[id] || {};
      select.appendChild(option(id, (p.name || id) + (flag(p.isPreset) ? " (preset)" : "")));
    });
    select.value = state.activeProfile;
    var preset = flag(state.profile.isPreset);
    $("rename-profile").disabled = preset;
    $("delete-profile").disabled = preset;
  }

  function activeEqId() { return ((state.profile.EqChain || {}).activeEqProfileId) || ""; }

  function numberInput(value, path, step) {
    var input = document.createElement("input");
    input.type = "number";
    input.step = step;
    input.value = value === undefined ? "" : value;
    input.addEventListener("change", function () { setValue(path, Number(input.value)); });
    return input;
  }

  function renderEq() {
    var chain = state.profile.EqChain || {};
    document.querySelector('[data-path="EqChain/enable"]').checked = flag(chain.enable);
    var select = $("eq-profile");
    select.textContent = "";
    (chain.eqProfilesOrder || []).forEach(function (id) {
      var eq = (chain.eqProfiles || {})[id] || {};
      select.appendChild(option(id, eq.name || id));
    });
    select.value = activeEqId();
    var bands = (((chain.eqProfiles || {})[activeEqId()] || {}).bands) || [];
    var body = $("bands");
    body.textContent = "";
    bands.forEach(function (band, i) {
      band = band || {};
      var base = "EqChain/eqProfiles/" + activeEqId() + "/bands/" + i + "/";
      var row = document.createElement("tr");
      var cells = [document.createTextNode(String(i + 1))];
      var on = document.createElement("input");
      on.type = "checkbox";
      on.checked = flag(band.enable);
      on.addEventListener("change", function () { setValue(base + "enable", on.checked ? 1 : 0); });
      cells.push(on);
      var type = document.createElement("select");
      BAND_TYPES.forEach(function (t) { type.appendChild(option(t[0], t[1])); });
      type.value = band.type || "peaking";
      type.addEventListener("change", function () { setValue(base + "type", type.value); });
      cells.push(type);
      cells.push(numberInput(band.freq, base + "freq", 1));
      cells.push(numberInput(band.gainDb, base + "gainDb", 0.5));
      cells.push(numberInput(band.q, base + "q", 0.01));
      cells.forEach(function (content) {
        var cell = document.createElement("td");
        cell.appendChild(content);
        row.appendChild(cell);
      });
      body.appendChild(row);
    });
  }

  function renderModules() {
    var host = $("modules");
    host.textContent = "";
    MODULES.forEach(function (m) {
      var values = state.profile[m.key] || {};
      var box = document.createElement("div");
      box.className = "module" + (flag(values.enable) ? "" : " off");
      box.dataset.module = m.key;
      var head = document.createElement("header");
      var title = document.createElement("h3");
      title.textContent = m.title;
      var toggle = document.createElement("input");
      toggle.type = "checkbox";
      toggle.checked = flag(values.enable);
      toggle.setAttribute("aria-label", m.title + " on");
      toggle.addEventListener("change", function () {
        box.classList.toggle("off", !toggle.checked);
        setValue(m.key + "/enable", toggle.checked ? 1 : 0);
      });
      head.appendChild(title);
      head.appendChild(toggle);
      box.appendChild(head);
      m.controls.forEach(function (c) {
        var row = document.createElement("div");
        row.className = "control";
        var label = document.createElement("label");
        label.textContent = c.label;
        var range = document.createElement("input");
        range.type = "range";
        range.min = c.min;
        range.max = c.max;
        range.step = c.step;
        range.value = values[c.key] === undefined ? c.min : values[c.key];
        range.dataset.key = c.key;
        var out = document.createElement("output");
        var show = function () { out.textContent = Number(range.value) + (c.unit ? " " + c.unit : ""); };
        show();
        range.addEventListener("input", show);
        range.addEventListener("change", function () { setValue(m.key + "/" + c.key, Number(range.value)); });
        row.appendChild(label);
        row.appendChild(range);
        row.appendChild(out);
        box.appendChild(row);
      });
      host.appendChild(box);
    });
  }

  function render() {
    renderProfiles();
    renderEq();
    renderModules();
  }

  function applyPayload(payload) {
    state.profile = payload.profile || {};
    state.profiles = payload.profiles || {};
    state.profileOrder = payload.profileOrder || [];
    state.activeProfile = payload.activeProfile || "";
    render();
  }

  // The microphone's own name lives in the agent's device registry, which the shell operation
  // "renameDevice" edits; the agent then sends the device list (and this page its new name).
  function renameDevice(takeover) {
    var frame = { op: "renameDevice", page: "shell", deviceId: deviceId, name: $("device-name-input").value };
    if (takeover) frame.allowConflictTakeover = true;
    if (connection) connection.send(frame);
  }

  function onRenameAck(frame) {
    var error = $("device-name-error");
    $("device-name-takeover").hidden = !frame.conflict;
    if (frame.ok) {
      $("device-name-form").hidden = true;
      $("rename-device").hidden = false;
      error.hidden = true;
    } else {
      error.textContent = frame.conflict
        ? "“" + frame.conflictDisplayName + "” is the name of another microphone."
        : (frame.error || "The name was not saved.");
      error.hidden = false;
    }
  }

  function onFrame(frame) {
    if (frame.op === "micTest" || (frame.op === "event" && frame.name === "requestFailed" &&
                                   /^micTest\//.test((frame.payload || {}).path || ""))) {
      if (window.KavoMicTest) window.KavoMicTest.onFrame(frame);
      return;
    }
    if (frame.op === "activeDevice" && frame.device) {
      deviceId = frame.device.deviceId || deviceId;
      $("device-name").textContent = frame.device.displayName || frame.device.friendlyName || frame.device.model || "Taluma M1";
    } else if (frame.op === "state" && frame.payload) {
      deviceId = frame.deviceId || deviceId;
      applyPayload(frame.payload);
    } else if (frame.type === "stateChanged") {
      if (frame.path === "/profile") { state.profile = frame.value || {}; render(); }
      else if (frame.path === "/profiles") { state.profiles = frame.value || {}; renderProfiles(); }
      else if (frame.path === "/activeProfile") { state.activeProfile = frame.value || ""; renderProfiles(); }
    } else if (frame.op === "deviceRenameAck") {
      onRenameAck(frame);
    } else if (frame.op === "setAck") {
      showError(frame.ok ? "" : frame.error);
    } else if (frame.op === "profileApplied" && frame.status !== "ok") {
      showError("The profile could not be applied.");
    }
  }

  $("profile").addEventListener("change", function () {
    request({ op: "applyProfile", profile: $("profile").value });
  });
  $("add-profile").addEventListener("click", function () { request({ op: "addProfile" }); });
  $("copy-profile").addEventListener("click", function () {
    request({ op: "copyProfile", profile: state.activeProfile });
  });
  $("rename-profile").addEventListener("click", function () {
    var name = window.prompt("New name", state.profile.name || "");
    if (name) request({ op: "setProfileName", profile: state.activeProfile, newProfile: name });
  });
  $("reset-profile").addEventListener("click", function () {
    request({ op: "resetProfile", profile: state.activeProfile });
  });
  $("delete-profile").addEventListener("click", function () {
    if (window.confirm("Delete this profile?")) request({ op: "deleteProfile", profile: state.activeProfile });
  });
  $("eq-profile").addEventListener("change", function () { setValue("EqChain/activeEqProfileId", $("eq-profile").value); });
  $("reset-eq").addEventListener("click", function () {
    request({ op: "resetEqProfile", args: { profile: state.activeProfile, eqProfile: activeEqId() } });
  });
  document.querySelector('[data-path="EqChain/enable"]').addEventListener("change", function (e) {
    setValue("EqChain/enable", e.target.checked ? 1 : 0);
  });
  $("back").addEventListener("click", function () { send({ op: "openShell" }); });
  $("rename-device").addEventListener("click", function () {
    $("device-name-input").value = $("device-name").textContent;
    $("device-name-error").hidden = true;
    $("device-name-takeover").hidden = true;
    $("rename-device").hidden = true;
    $("device-name-form").hidden = false;
    $("device-name-input").focus();
  });
  $("device-name-form").addEventListener("submit", function (event) {
    event.preventDefault();
    renameDevice(false);
  });
  $("device-name-takeover").addEventListener("click", function () { renameDevice(true); });
  $("device-name-cancel").addEventListener("click", function () {
    $("device-name-form").hidden = true;
    $("rename-device").hidden = false;
  });

  connection = KavoPage.connect({ page: "device", onFrame: onFrame, onLink: setLink });
  if (connection) deviceId = connection.params.get("deviceId") || "";
  if (window.KavoMicTest) window.KavoMicTest.attach(request);
})();

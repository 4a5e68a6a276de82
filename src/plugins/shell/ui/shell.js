// The picker and shell page. It lists the connected devices with their health and active
// profile, opens and renames them, and edits the application's global settings in the
// "__shell__" document. The connection to the agent, the title bar and the away banner come from
// kavo-page.js.
(function () {
  "use strict";

  var connection = null;
  var devices = [];
  var health = {};             // deviceId → health entry
  var activeDeviceId = "";
  var shellState = null;
  var rowErrors = {};          // deviceId → text shown under the device's row
  var renaming = null;         // { deviceId, timer } while a rename waits for its answer

  function $(id) { return document.getElementById(id); }

  function setLink(state, text) {
    var badge = $("link");
    badge.dataset.state = state;
    badge.textContent = state === "online" ? "Agent connected" : text;
    $("page").disabled = state !== "online";
    // What the agent said about the devices' health is not known to hold while it is away.
    if (state !== "online" && devices.length) { health = {}; away = true; renderDevices(); }
    if (state === "online") away = false;
  }
  var away = false;

  function showError(el, text) {
    el.textContent = text || "";
    el.hidden = !text;
  }

  function send(frame) {
    return !!connection && connection.send(frame);
  }

  // A request that shows its refusal or time-out beside the control it came from.
  function request(frame, errorEl, done, timeoutMs) {
    if (errorEl) showError(errorEl, "");
    if (!connection) { if (errorEl) showError(errorEl, "Not sent: the agent's address is missing."); return ""; }
    return connection.request(frame, {
      done: done,
      failed: function (text) { if (errorEl) showError(errorEl, text); }
    }, timeoutMs);
  }

  // A status line that waits for an answer and says so in plain words when none comes.
  function waiting(el, text, timeoutMs, lateText, onLate) {
    el.textContent = text;
    clearTimeout(el.kavoTimer);
    el.kavoTimer = setTimeout(function () {
      el.textContent = lateText;
      el.kavoTimer = 0;
      if (onLate) onLate();
    }, timeoutMs);
  }
  function answered(el, text) {
    clearTimeout(el.kavoTimer);
    el.kavoTimer = 0;
    el.textContent = text;
  }

  var loadingTimer = setTimeout(function () {
    if (shellState) return;
    $("loading").classList.add("failed");
    $("loading-text").textContent = "KAVO Studio's agent has not answered. This page keeps waiting; restarting " +
      "KAVO Studio may help.";
  }, 10000);
  function showPage() {
    clearTimeout(loadingTimer);
    $("loading").hidden = true;
    $("page").hidden = false;
  }

  function deviceName(device) {
    return device.displayName || device.userDefinedDeviceName || device.friendlyName ||
      device.model || device.deviceId || "Device";
  }

  var HEALTH = {
    ready: "Ready",
    checking: "Checking…",
    disconnected: "Disconnected",
    permissionDenied: "Microphone access denied",
    waitingPermission: "Waiting for microphone access",
    processingUnavailable: "Processing not running"
  };
  function healthText(entry) {
    if (away) return "Not known while the agent is away";
    if (!entry || !entry.state) return "Checking…";
    if (entry.state === "replugRequired")
      return entry.reason === "driver_problem" ? "Plug in again (driver problem)" : "Plug in again (no recording device)";
    return HEALTH[entry.state] || entry.state;
  }

  // The device profile the active shell profile binds this kind of device to.
  function activeProfileOf(device) {
    if (!shellState || !device.deviceKey) return "";
    var shellProfile = (shellState.profiles || {})[shellState.activeProfile] || {};
    var binding = (shellProfile.bindings || {})[String(device.deviceKey).trim()] || {};
    return binding.sceneProfileName || binding.sceneProfileId || "";
  }

  function renderDevices() {
    var list = $("devices");
    list.textContent = "";
    devices.forEach(function (device) {
      var id = device.deviceId;
      var item = document.createElement("li");
      if (id === activeDeviceId) item.className = "active";
      var text = document.createElement("div");
      var name = document.createElement("div");
      name.className = "name";
      name.id = "device-name-" + list.children.length;
      name.textContent = deviceName(device);
      var detail = document.createElement("div");
      detail.className = "detail";
      var entry = away ? null : health[id] || device.health;
      var state = document.createElement("span");
      state.className = "health";
      state.dataset.state = (entry && entry.state) || "checking";
      state.textContent = healthText(entry);
      detail.appendChild(state);
      var profile = activeProfileOf(device);
      if (profile) {
        var p = document.createElement("span");
        p.className = "profile";
        p.textContent = "Profile: " + profile;
        detail.appendChild(p);
      }
      if (device.model && device.model !== deviceName(device)) {
        var model = document.createElement("span");
        model.textContent = device.model;
        detail.appendChild(model);
      }
      text.appendChild(name);
      text.appendChild(detail);
      var rename = document.createElement("button");
      rename.type = "button";
      rename.className = "rename";
      rename.textContent = "Rename…";
      rename.setAttribute("aria-label", "Rename " + deviceName(device));
      rename.addEventListener("click", function () { askRename(device); });
      var open = document.createElement("button");
      open.type = "button";
      open.className = "open";
      open.textContent = "Open";
      open.setAttribute("aria-label", "Open " + deviceName(device));
      open.dataset.deviceId = id;
      open.addEventListener("click", function () {
        if (!send({ op: "openDevice", page: "shell", args: { deviceId: id } }))
          setRowError(id, "Not opened: the agent is not running.");
      });
      var error = document.createElement("p");
      error.className = "error";
      error.setAttribute("role", "alert");
      error.dataset.errorFor = id;
      showError(error, rowErrors[id] || "");
      item.appendChild(text);
      item.appendChild(open);
      item.appendChild(rename);
      item.appendChild(error);
      list.appendChild(item);
    });
    $("no-devices").hidden = devices.length > 0;
  }

  function setRowError(deviceId, text) {
    rowErrors[deviceId] = text || "";
    renderDevices();
  }

  function askRename(device, proposed) {
    KavoPage.dialog({ title: "Rename microphone", label: "Microphone name",
                      text: "Leave it empty to go back to \u201c" + (device.defaultDeviceName || device.model || "the default") + "\u201d.",
                      input: proposed !== undefined ? proposed : (device.userDefinedDeviceName || ""),
                      confirm: "Rename",
                      validate: function (t) { return t.trim().length > 64 ? "Please use at most 64 characters." : ""; } })
      .then(function (name) { if (name !== null) rename(device, name.trim(), false); });
  }

  function rename(device, name, takeover) {
    setRowError(device.deviceId, "");
    var frame = { op: "renameDevice", page: "shell", deviceId: device.deviceId, name: name };
    if (device.registeredDeviceId) frame.registeredDeviceId = device.registeredDeviceId;
    if (takeover) frame.allowConflictTakeover = true;
    if (!send(frame)) { setRowError(device.deviceId, "Not renamed: the agent is not running."); return; }
    if (renaming) clearTimeout(renaming.timer);
    renaming = { device: device, name: name, timer: setTimeout(function () {
      renaming = null;
      setRowError(device.deviceId, "The rename got no answer within 8 seconds. Please try again.");
    }, 8000) };
  }

  function onRenameAck(frame) {
    if (!renaming) return;
    var r = renaming;
    clearTimeout(r.timer);
    renaming = null;
    if (frame.ok) { setRowError(r.device.deviceId, ""); return; }
    if (frame.conflict) {
      KavoPage.dialog({ title: "Name already in use",
                        text: "Another microphone is called \u201c" + (frame.conflictDisplayName || frame.name || r.name) +
                              "\u201d. Give the name to this one instead?",
                        confirm: "Use it here" }).then(function (ok) { if (ok) rename(r.device, r.name, true); });
      return;
    }
    setRowError(r.device.deviceId, "Not renamed: " + (frame.error || "the agent refused the name."));
  }

  // What the agent last said about updates: its state and the check's answer carry the same
  // members ("hasUpdate", "availableVersion").
  function renderUpdate(update) {
    if (!update || typeof update !== "object") return;
    var version = update.availableVersion || update.latestVersion || update.version || "";
    var text = update.message || update.error || "";
    // "Up to date" only after a check that read a signed manifest; otherwise the state's
    // message says why there was nothing to check.
    if (!text && update.hasUpdate === true) text = "Version " + version + " is available.";
    else if (!text && update.checked === true) text = "KAVO Studio is up to date.";
    if (text) answered($("update-status"), text);
    $("install-update").hidden = update.hasUpdate !== true;
  }

  function renderUpdaterAck(frame) {
    if (!frame.ok) {
      answered($("update-status"), frame.error || "The update could not be started.");
      $("check-updates").disabled = false;
      $("install-update").disabled = false;
      return;
    }
    if (frame.mode === "apply") {
      answered($("update-status"), "Installing the update; KAVO Studio restarts when it is done.");
      return;
    }
    $("check-updates").disabled = false;
    // The agent answers a check with "ok" only when it read a signed manifest.
    renderUpdate(Object.assign({ checked: true }, frame));
  }

  function renderState(state) {
    var global = state.global || {};
    var language = $("language");
    var languages = (state.languages || []).slice();
    if (global.language && languages.indexOf(global.language) < 0) languages.push(global.language);
    language.textContent = "";
    languages.forEach(function (name) {
      var option = document.createElement("option");
      option.value = name;
      option.textContent = name;
      language.appendChild(option);
    });
    language.value = global.language || "";
    $("launchOnStart").checked = global.launchOnStart === true;
    $("logLevel").value = String(global.logLevel === undefined ? 2 : global.logLevel);
    $("enableQtLog").checked = global.enableQtLog === true;
    $("enableJsLog").checked = global.enableJsLog === true;
    $("version").textContent = state.appVersion ? "Version " + state.appVersion : "";
    renderUpdate(global.update);
  }

  function onSettingChanged(event) {
    var field = event.target;
    var value = field.type === "checkbox" ? field.checked
      : field.hasAttribute("data-number") ? Number(field.value) : field.value;
    request({ op: "set", page: "shell", path: field.dataset.path, value: value }, $("settings-error"), function (ack) {
      if (ack.op === "setAck" && !ack.ok) showError($("settings-error"), "Not saved: " + (ack.error || "the agent refused the setting."));
    });
  }

  function onMessage(frame) {
    switch (frame.op) {
      case "shellState":
        shellState = frame.state || {};
        showPage();
        renderState(shellState);
        renderDevices();
        break;
      case "updateState":
        renderUpdate(frame.update);
        break;
      case "deviceList":
        devices = Array.isArray(frame.devices) ? frame.devices : [];
        showPage();
        devices.forEach(function (d) { if (d.health && d.health.state) health[d.deviceId] = d.health; });
        renderDevices();
        break;
      case "activeDevice":
        activeDeviceId = (frame.device && frame.device.deviceId) || "";
        renderDevices();
        break;
      case "deviceHealth":
        ((frame.payload || {}).devices || []).forEach(function (entry) { health[entry.deviceId] = entry; });
        renderDevices();
        break;
      case "deviceRenameAck":
        onRenameAck(frame);
        break;
      case "updaterAck":
        renderUpdaterAck(frame);
        break;
      case "diagnosticsBundle":
        answered($("diagnostics-status"), frame.ok
          ? "Saved to " + (frame.zipPath || frame.path || "the diagnostics folder")
          : "Not exported: " + (frame.error || "the diagnostics could not be collected."));
        $("export-diagnostics").disabled = false;
        $("open-diagnostics-folder").hidden = !frame.ok;
        break;
    }
  }

  Array.prototype.forEach.call(document.querySelectorAll("[data-path]"), function (field) {
    field.addEventListener("change", onSettingChanged);
  });
  var updateSerial = 0;
  function runUpdater(mode, button, text, lateText) {
    updateSerial += 1;
    if (!send({ op: "runUpdater", page: "shell", mode: mode, requestId: "shell-update-" + updateSerial })) {
      answered($("update-status"), "Not started: the agent is not running.");
      return;
    }
    button.disabled = true;
    // Without an answer the button is given back with the message.
    waiting($("update-status"), text, 30000, lateText, function () { button.disabled = false; });
  }
  $("check-updates").addEventListener("click", function () {
    runUpdater("check", $("check-updates"), "Checking…",
               "The update check got no answer within 30 seconds. Please try again later.");
  });
  $("install-update").addEventListener("click", function () {
    runUpdater("apply", $("install-update"), "Starting the update…",
               "The update got no answer within 30 seconds. Please try again later.");
  });
  // The agent opens the folder it saved the bundle in; the page names no path.
  $("open-diagnostics-folder").addEventListener("click", function () {
    if (!connection) return;
    connection.request({ op: "openDiagnosticsFolder", page: "shell" }, {
      done: function (answer) {
        if (!answer.ok) answered($("diagnostics-status"), "Not opened: " + (answer.error || "the folder could not be opened."));
      },
      failed: function (text) { answered($("diagnostics-status"), "Not opened: " + text); }
    });
  });
  $("export-diagnostics").addEventListener("click", function () {
    if (!send({ op: "exportDiagnostics", page: "shell", requestId: "shell-diagnostics" })) {
      answered($("diagnostics-status"), "Not exported: the agent is not running.");
      return;
    }
    $("export-diagnostics").disabled = true;
    waiting($("diagnostics-status"), "Collecting…", 30000, "Collecting the diagnostics got no answer within 30 seconds.",
            function () { $("export-diagnostics").disabled = false; });
  });
  renderDevices();

  connection = KavoPage.connect({ page: "shell", title: "KAVO Studio", onFrame: onMessage, onLink: setLink });
})();

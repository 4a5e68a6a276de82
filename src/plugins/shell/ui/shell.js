// The picker and shell page. It connects to the agent with the port and token that travel in the
// fragment (#kavoWsPort=…&kavoToken=…), lists the connected devices, opens the one the user
// picks, and edits the application's global settings in the "__shell__" document.
(function () {
  "use strict";

  var connection = null;
  var requestSerial = 0;
  var devices = [];
  var activeDeviceId = "";

  function $(id) { return document.getElementById(id); }

  function setLink(state, text) {
    var badge = $("link");
    badge.dataset.state = state;
    badge.textContent = text;
  }

  function send(frame) {
    if (connection) connection.send(frame);
  }

  function nextRequestId() {
    requestSerial += 1;
    return "shell-" + requestSerial;
  }

  function deviceName(device) {
    return device.displayName || device.userDefinedDeviceName || device.friendlyName ||
      device.model || device.deviceId || "Device";
  }

  function renderDevices() {
    var list = $("devices");
    list.textContent = "";
    devices.forEach(function (device) {
      var item = document.createElement("li");
      if (device.deviceId === activeDeviceId) item.className = "active";
      var text = document.createElement("div");
      var name = document.createElement("div");
      name.className = "name";
      name.textContent = deviceName(device);
      var detail = document.createElement("div");
      detail.className = "detail";
      detail.textContent = [device.model, device.comPort].filter(Boolean).join(" · ");
      text.appendChild(name);
      text.appendChild(detail);
      var open = document.createElement("button");
      open.type = "button";
      open.textContent = "Open";
      open.dataset.deviceId = device.deviceId;
      open.addEventListener("click", function () {
        send({ op: "openDevice", page: "shell", args: { deviceId: device.deviceId } });
      });
      item.appendChild(text);
      item.appendChild(open);
      list.appendChild(item);
    });
    $("no-devices").hidden = devices.length > 0;
  }

  // What the agent last said about updates: its state and the check's answer carry the same
  // members ("hasUpdate", "availableVersion").
  function renderUpdate(update) {
    if (!update || typeof update !== "object") return;
    var version = update.availableVersion || update.latestVersion || update.version || "";
    var text = update.message || update.error || "";
    if (!text && typeof update.hasUpdate === "boolean")
      text = update.hasUpdate ? "Version " + version + " is available." : "KAVO Studio is up to date.";
    $("update-status").textContent = text;
    $("install-update").hidden = update.hasUpdate !== true;
  }

  function renderUpdaterAck(frame) {
    if (!frame.ok) {
      $("update-status").textContent = frame.error || "The update could not be started.";
      $("check-updates").disabled = false;
      $("install-update").disabled = false;
      return;
    }
    if (frame.mode === "apply") {
      $("update-status").textContent = "Installing the update; KAVO Studio restarts when it is done.";
      return;
    }
    $("check-updates").disabled = false;
    renderUpdate(frame);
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
    $("settings-error").hidden = true;
    send({ op: "set", page: "shell", path: field.dataset.path, value: value, requestId: nextRequestId() });
  }

  function onMessage(frame) {
    switch (frame.op) {
      case "shellState":
        renderState(frame.state || {});
        break;
      case "updateState":
        renderUpdate(frame.update);
        break;
      case "deviceList":
        devices = Array.isArray(frame.devices) ? frame.devices : [];
        renderDevices();
        break;
      case "activeDevice":
        activeDeviceId = (frame.device && frame.device.deviceId) || "";
        renderDevices();
        break;
      case "setAck":
        if (!frame.ok) {
          $("settings-error").textContent = frame.error || "The setting was not saved.";
          $("settings-error").hidden = false;
        }
        break;
      case "updaterAck":
        renderUpdaterAck(frame);
        break;
      case "diagnosticsBundle":
        $("diagnostics-status").textContent = frame.ok
          ? "Saved to " + (frame.zipPath || frame.path || "the diagnostics folder")
          : (frame.error || "Diagnostics could not be exported.");
        $("export-diagnostics").disabled = false;
        break;
    }
  }

  Array.prototype.forEach.call(document.querySelectorAll("[data-path]"), function (field) {
    field.addEventListener("change", onSettingChanged);
  });
  $("check-updates").addEventListener("click", function () {
    $("check-updates").disabled = true;
    $("update-status").textContent = "Checking…";
    send({ op: "runUpdater", page: "shell", mode: "check", requestId: nextRequestId() });
  });
  $("install-update").addEventListener("click", function () {
    $("install-update").disabled = true;
    $("update-status").textContent = "Starting the update…";
    send({ op: "runUpdater", page: "shell", mode: "apply", requestId: nextRequestId() });
  });
  $("export-diagnostics").addEventListener("click", function () {
    $("export-diagnostics").disabled = true;
    $("diagnostics-status").textContent = "Collecting…";
    send({ op: "exportDiagnostics", page: "shell", requestId: nextRequestId() });
  });
  renderDevices();

  connection = KavoPage.connect({ page: "shell", onFrame: onMessage, onLink: setLink });
})();

// The "Taluma M1" device page: live levels and the state of each unit of the voice chain, the
// profile choice and editing, the equaliser with its response curve, and the main controls of
// each unit. Every edit is one "set" with target "apo"; the plug-in stores it and passes the
// values of the active profile on to the running effect, whose answers and live values come back
// as "event" messages.
(function () {
  "use strict";

  function dbText(v, digits) {
    if (typeof v !== "number" || !isFinite(v)) return "—";
    var d = digits === undefined ? 1 : digits;
    return (v < 0 ? "\u2212" : v > 0 ? "+" : "") + Math.abs(v).toFixed(d) + " dB";
  }
  function reduction(v) {
    if (typeof v !== "number" || !isFinite(v)) return "";
    var r = Math.abs(v);
    return r < 0.05 ? "no reduction" : "\u2212" + r.toFixed(1) + " dB";
  }
  function percent(v) { return typeof v === "number" && isFinite(v) ? Math.round(v * 100) + "%" : ""; }

  // The voice chain's units as the effect runs them by default (a live snapshot's
  // "processing_order" overrides the order), what each does in one line, the controls the page
  // offers and what the live snapshot says each is doing.
  var UNITS = {
    de_popper: { title: "De-popper", what: "Softens plosive bursts (p, b) before anything else hears them.",
      controls: [{ key: "trigger_db", label: "Trigger", min: -60, max: 0, step: 1, unit: "dB" },
                 { key: "reduction_db", label: "Reduction", min: -40, max: 0, step: 1, unit: "dB" }],
      activity: function (s) { return reduction(s.gain_reduction_db); } },
    Rnnoise: { title: "Noise suppression", live: "rnnoise", what: "Removes steady background noise and tells the others when you speak.",
      controls: [],
      activity: function (s) { return typeof s.vad_probability === "number" ? "voice " + percent(s.vad_probability) : ""; } },
    EqChain: { title: "Equaliser", what: "Shapes the tone with up to seven bands (below).", controls: [],
      activity: function () { return ""; } },
    de_esser: { title: "De-esser", what: "Tames sharp \u201cs\u201d and \u201csh\u201d sounds.",
      controls: [{ key: "threshold_db", label: "Threshold", min: -60, max: 0, step: 1, unit: "dB" },
                 { key: "max_reduction_db", label: "Max reduction", min: 0, max: 24, step: 0.5, unit: "dB" }],
      activity: function (s) { return reduction(s.gain_reduction_db); } },
    noise_gate: { title: "Noise gate", what: "Lowers the level between phrases.",
      controls: [{ key: "threshold_db", label: "Threshold", min: -90, max: 0, step: 1, unit: "dB" },
                 { key: "attenuation_db", label: "Attenuation", min: -60, max: 0, step: 1, unit: "dB" },
                 { key: "release_ms", label: "Release", min: 10, max: 1000, step: 5, unit: "ms" }],
      activity: function (s) {
        if (s.gate_open === undefined) return "";
        return (s.gate_open ? "open" : "closed") + (typeof s.gain_db === "number" && !s.gate_open ? " " + dbText(s.gain_db) : "");
      } },
    auto_gain: { title: "Automatic gain", what: "Keeps your voice at a steady level.",
      controls: [{ key: "target_voice_db", label: "Target", min: -60, max: -10, step: 1, unit: "dB" },
                 { key: "max_gain_db", label: "Max gain", min: 0, max: 24, step: 0.5, unit: "dB" }],
      activity: function (s) { return typeof s.current_gain_db === "number" ? "gain " + dbText(s.current_gain_db) : ""; } },
    compressor: { title: "Compressor", what: "Evens out loud and quiet words.",
      controls: [{ key: "threshold_db", label: "Threshold", min: -60, max: 0, step: 1, unit: "dB" },
                 { key: "ratio", label: "Ratio", min: 1, max: 20, step: 0.1, unit: ":1" },
                 { key: "makeup_db", label: "Make-up", min: 0, max: 24, step: 0.5, unit: "dB" }],
      activity: function () { return ""; } },
    reverb_compressor: { title: "Room reduction", what: "Reduces the echo of the room after each word.",
      controls: [{ key: "max_reduction_db", label: "Max reduction", min: 0, max: 24, step: 0.5, unit: "dB" },
                 { key: "mix", label: "Mix", min: 0, max: 1, step: 0.01, unit: "%" }],
      activity: function (s) { return reduction(s.gain_reduction_db); } },
    ir_reverb: { title: "Reverb", what: "Adds a little space back, if you like.",
      controls: [{ key: "mix", label: "Mix", min: 0, max: 1, step: 0.01, unit: "%" },
                 { key: "tail_ms", label: "Tail", min: 10, max: 2000, step: 10, unit: "ms" }],
      activity: function (s) { return typeof s.wet_peak_db === "number" && s.wet_peak_db > -119 ? "wet " + dbText(s.wet_peak_db) : ""; } },
    limiter: { title: "Limiter", what: "Stops peaks before they distort.",
      controls: [{ key: "ceiling_dbFs", label: "Ceiling", min: -24, max: 0, step: 0.5, unit: "dBFS" },
                 { key: "release_ms", label: "Release", min: 1, max: 500, step: 1, unit: "ms" }],
      activity: function (s) { return reduction(s.gain_reduction_db); } }
  };
  var DEFAULT_ORDER = ["de_popper", "Rnnoise", "EqChain", "de_esser", "noise_gate", "auto_gain", "compressor",
                       "reverb_compressor", "ir_reverb", "limiter"];

  function controlText(c, v) {
    if (typeof v !== "number" || !isFinite(v)) return "—";
    if (c.unit === "%") return Math.round(v * 100) + "%";
    if (c.unit === ":1") return (Math.round(v * 10) / 10) + ":1";
    var digits = c.step < 1 ? 1 : 0;
    return v.toFixed(digits).replace("-", "\u2212") + " " + c.unit;
  }

  // ---- The equaliser's response, with the same designs as the effect's equaliser ----------

  var BAND_TYPES = [["peaking", "Peak"], ["low_shelf", "Low shelf"], ["high_shelf", "High shelf"],
                    ["hpf", "High pass"], ["lpf", "Low pass"]];
  var TYPE_CODES = { peaking: 0, low_shelf: 1, high_shelf: 2, hpf: 3, lpf: 4 };
  var BAND_COLOURS = ["#e0625a", "#d9a53f", "#c9d34a", "#3fb37f", "#3fb3c9", "#5a8ae0", "#b06ae0"];

  // Limits the effect's equaliser works within: it designs below 10 Hz at 10 Hz and above 0.475 of
  // the rate at that frequency, and has no use for a quality or slope of 0 or below. The gain
  // limit is the page's: a band of more than 24 dB only ever distorts.
  function eqLimits(rate) {
    return {
      freq: { min: 10, max: Math.floor(0.475 * rate), step: 1, unit: "Hz" },
      gainDb: { min: -24, max: 24, step: 0.5, unit: "dB" },
      q: { min: 0.1, max: 20, step: 0.01, unit: "" }
    };
  }

  function typeCode(type) {
    if (typeof type === "number") return type;
    return TYPE_CODES.hasOwnProperty(type) ? TYPE_CODES[type] : -1;
  }

  // The sections of one band as the effect designs them: { first: {a, g, hp} | null, sections: [] }.
  function designBand(band, fs) {
    var rate = fs > 0 ? fs : 48000;
    var type = typeCode(band.type);
    var order = Number(band.order);
    order = !(order >= 1) ? 1 : Math.min(Math.floor(order), 4);
    var q = Number(band.q) > 0 ? Number(band.q) : 0.707;
    var s = Number(band.s) > 0 ? Number(band.s) : 1;
    var f = Number(band.freq);
    f = !(f >= 10) ? 10 : Math.min(f, 0.475 * rate);
    var w0 = 2 * Math.PI * f / rate, cw = Math.cos(w0), sw = Math.sin(w0);
    var out = { first: null, sections: [] };
    if (type === 3 || type === 4) {
      if (order % 2 === 1) {
        var a = Math.exp(-2 * Math.PI * f / rate);
        out.first = type === 3 ? { a: a, g: (1 + a) / 2, hp: true } : { a: a, g: 1 - a, hp: false };
      }
      var qs = order === 1 ? [] : order === 4 ? [0.5411961, 1.3065629] : [q];
      qs.forEach(function (sq) {
        var alpha = sw / (2 * (sq > 0 ? sq : 0.707));
        var a0 = 1 + alpha || 1;
        var b0 = type === 3 ? (1 + cw) / 2 : (1 - cw) / 2;
        out.sections.push({ b0: b0 / a0, b1: (type === 3 ? -(1 + cw) : 1 - cw) / a0, b2: b0 / a0,
                            a1: -2 * cw / a0, a2: (1 - alpha) / a0 });
      });
      return out;
    }
    if (type < 0 || type > 2) return null;
    var count = order === 4 ? 2 : 1;
    var A = Math.pow(10, (Number(band.gainDb) || 0) / count / 40);
    var sec;
    if (type === 0) {
      var al = sw / (2 * q);
      var p0 = (1 + al / A) || 1;
      sec = { b0: (1 + al * A) / p0, b1: -2 * cw / p0, b2: (1 - al * A) / p0, a1: -2 * cw / p0, a2: (1 - al / A) / p0 };
    } else {
      var beta = 2 * Math.sqrt(A) * (sw / 2) * Math.sqrt(Math.max(0, (A + 1 / A) * (1 / s - 1) + 2));
      var d;
      if (type === 1) {
        d = ((A + 1) + (A - 1) * cw + beta) || 1;
        sec = { b0: A * ((A + 1) - (A - 1) * cw + beta) / d, b1: 2 * A * ((A - 1) - (A + 1) * cw) / d,
                b2: A * ((A + 1) - (A - 1) * cw - beta) / d, a1: -2 * ((A - 1) + (A + 1) * cw) / d,
                a2: ((A + 1) + (A - 1) * cw - beta) / d };
      } else {
        d = ((A + 1) - (A - 1) * cw + beta) || 1;
        sec = { b0: A * ((A + 1) + (A - 1) * cw + beta) / d, b1: -2 * A * ((A - 1) + (A + 1) * cw) / d,
                b2: A * ((A + 1) + (A - 1) * cw - beta) / d, a1: 2 * ((A - 1) - (A + 1) * cw) / d,
                a2: ((A + 1) - (A - 1) * cw - beta) / d };
      }
    }
    for (var i = 0; i < count; i++) out.sections.push(sec);
    return out;
  }

  // |H| in dB at frequency f of the designed bands, in series.
  function responseDb(designs, f, fs) {
    var w = 2 * Math.PI * f / fs, c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w);
    var db = 0;
    designs.forEach(function (d) {
      if (d.first) {
        // low pass g / (1 − a z⁻¹); high pass g (1 − z⁻¹) / (1 − a z⁻¹)
        var dr = 1 - d.first.a * c1, di = d.first.a * s1;
        var nr = d.first.hp ? 1 - c1 : 1, ni = d.first.hp ? s1 : 0;
        db += 10 * Math.log10(d.first.g * d.first.g * (nr * nr + ni * ni) / (dr * dr + di * di));
      }
      d.sections.forEach(function (s) {
        var nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = -(s.b1 * s1 + s.b2 * s2);
        var dr = 1 + s.a1 * c1 + s.a2 * c2, di = -(s.a1 * s1 + s.a2 * s2);
        db += 10 * Math.log10((nr * nr + ni * ni) / (dr * dr + di * di));
      });
    });
    return db;
  }

  // ---- Page state ---------------------------------------------------------------------------

  var connection = null;
  var deviceId = "";
  var state = null;              // the last state payload; null until the first arrives
  var live = null;               // the last runtime snapshot
  var applied = {};              // "band/field" → the value the effect applied
  var errorsByPath = {};         // a sent path → the element that shows its errors
  var order = DEFAULT_ORDER.slice();

  function $(id) { return document.getElementById(id); }
  function flag(value) { return value === true || value === 1; }
  function profile() { return (state && state.profile) || {}; }
  function sampleRate() { return (live && live.delay && live.delay.streamFs) || 48000; }

  function showError(el, text) {
    if (!el) return;
    el.textContent = text || "";
    el.hidden = !text;
  }

  // One request to the plug-in; its refusal, time-out or failure in the effect shows in errorEl.
  function request(frame, errorEl, onDone) {
    frame.page = "device";
    if (deviceId) frame.deviceId = deviceId;
    showError(errorEl, "");
    if (!connection) { showError(errorEl, "Not sent: the agent's address is missing."); return; }
    connection.request(frame, {
      done: function (answer) {
        if (answer.op === "setAck" && !answer.ok) showError(errorEl, plainError(answer.error));
        else if (answer.type === "stateResponse" && answer.error) showError(errorEl, plainError(answer.error));
        if (onDone) onDone(answer);
      },
      failed: function (text) { showError(errorEl, text); }
    });
  }
  function setValue(path, value, errorEl) {
    errorsByPath[path] = errorEl;
    request({ op: "set", path: path, value: value, target: "apo" }, errorEl);
  }
  function plainError(error) {
    if (!error) return "The change was not saved.";
    return "Not saved: " + String(error).replace(/^./, function (c) { return c.toUpperCase(); }) + ".";
  }

  function option(value, text) {
    var o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    return o;
  }

  // ---- Header, health and link --------------------------------------------------------------

  var HEALTH = {
    ready: "Ready",
    checking: "Checking the microphone…",
    disconnected: "Disconnected",
    permissionDenied: "Microphone access was denied",
    waitingPermission: "Waiting for microphone access",
    processingUnavailable: "Processing is not running (no signal from the effect)"
  };
  function renderHealth(entry) {
    if (!entry || !entry.state) return;
    var text = HEALTH[entry.state] || entry.state;
    if (entry.state === "replugRequired")
      text = entry.reason === "driver_problem" ? "Unplug the microphone and plug it in again (driver problem)"
                                               : "Unplug the microphone and plug it in again (no recording device)";
    $("health").dataset.state = entry.state;
    $("health").textContent = text;
    $("health").title = text;
    // Without a running effect the last meters and timings are no longer true.
    if (entry.state !== "ready" && entry.state !== "checking") restLive();
  }
  function restLive() {
    live = null;
    meters.rest();
    $("latency").textContent = "";
    renderActivity();
  }

  var wasOnline = false;
  function setLink(linkState, text) {
    $("link").dataset.state = linkState;
    $("link").textContent = linkState === "online" ? "Agent connected" : text;
    // While the agent is away nothing can be changed: the controls say so instead of dropping edits.
    $("page").disabled = linkState !== "online";
    $("master").disabled = linkState !== "online" || !state;
    $("rename-device").disabled = linkState !== "online";
    Array.prototype.forEach.call($("device-name-form").elements, function (e) { e.disabled = linkState !== "online"; });
    if (linkState !== "online") {
      restLive();
      $("realtime").dataset.state = "unknown";
      $("realtime").textContent = "No live values while the agent is away";
      if (wasOnline) {
        $("health").dataset.state = "checking";
        $("health").textContent = "Not known while the agent is away";
      }
    } else {
      wasOnline = true;
      if ($("health").dataset.state === "checking") $("health").textContent = HEALTH.checking;
      $("realtime").dataset.state = "unknown";
      $("realtime").textContent = "Waiting for the effect…";
    }
  }

  // ---- Loading ------------------------------------------------------------------------------

  var loadingTimer = setTimeout(function () {
    if (state) return;
    $("loading").classList.add("failed");
    $("loading-text").textContent = "The microphone's settings have not arrived. Check that KAVO Studio's agent is " +
      "running and the microphone is plugged in; this page keeps waiting.";
  }, 10000);

  function showPage() {
    $("loading").hidden = true;
    $("page").hidden = false;
    clearTimeout(loadingTimer);
  }

  // ---- Profiles -----------------------------------------------------------------------------

  function renderProfiles() {
    var select = $("profile");
    select.textContent = "";
    (state.profileOrder || []).forEach(function (id) {
      var p = (state.profiles || {})[id] || {};
      select.appendChild(option(id, (p.name || id) + (flag(p.isPreset) ? " (preset)" : "")));
    });
    select.value = state.activeProfile || "";
    var preset = flag(profile().isPreset);
    $("rename-profile").disabled = preset;
    $("delete-profile").disabled = preset;
    $("rename-profile").title = preset ? "Presets keep their names; copy it to make your own." : "";
    $("delete-profile").title = preset ? "Presets cannot be deleted." : "";
  }

  // ---- Voice chain --------------------------------------------------------------------------

  // Built once per processing order; later states only update the values, so a slider being
  // dragged or a field being typed in is never replaced under the user's hand.
  var unitsBuiltFor = "";
  function renderUnits() {
    if (unitsBuiltFor !== order.join()) buildUnits();
    order.forEach(function (key) {
      var values = profile()[key] || {};
      var item = document.querySelector('.unit[data-module="' + key + '"]');
      if (!item) return;
      item.classList.toggle("off", !flag(values.enable));
      var toggle = $("on-" + key);
      if (toggle) toggle.checked = key === "EqChain" ? flag(eqChain().enable) : flag(values.enable);
      if (key === "EqChain") item.classList.toggle("off", !flag(eqChain().enable));
      Array.prototype.forEach.call(item.querySelectorAll("input[type=range]"), function (range) {
        if (range !== document.activeElement && typeof values[range.dataset.key] === "number") {
          range.value = values[range.dataset.key];
          range.dataset.known = "1";
          range.dispatchEvent(new CustomEvent("shown"));
        }
      });
    });
    renderActivity();
  }

  function buildUnits() {
    unitsBuiltFor = order.join();
    var host = $("units");
    host.textContent = "";
    order.forEach(function (key) {
      var unit = UNITS[key];
      if (!unit) return;
      var item = document.createElement("li");
      item.className = "unit";
      item.dataset.module = key;
      var error = document.createElement("p");
      error.className = "error";
      error.hidden = true;
      error.setAttribute("role", "alert");
      error.id = "error-" + key;
      var toggle = document.createElement("input");
      toggle.type = "checkbox";
      toggle.id = "on-" + key;
      toggle.setAttribute("aria-label", unit.title + " on");
      toggle.setAttribute("aria-describedby", "what-" + key + " " + error.id);
      toggle.addEventListener("change", function () {
        item.classList.toggle("off", !toggle.checked);
        if (key === "EqChain") {
          eqChain().enable = toggle.checked ? 1 : 0;
          $("eq-enable").checked = toggle.checked;
          drawCurve();
          setValue("EqChain/enable", toggle.checked ? 1 : 0, error);
        } else {
          setValue(key + "/enable", toggle.checked ? 1 : 0, error);
        }
      });
      var name = document.createElement("label");
      name.className = "unit-name";
      name.htmlFor = toggle.id;
      name.textContent = unit.title;
      var what = document.createElement("span");
      what.className = "unit-what";
      what.id = "what-" + key;
      what.textContent = unit.what;
      what.title = unit.what;
      var activity = document.createElement("span");
      activity.className = "unit-activity";
      activity.dataset.activity = key;
      activity.setAttribute("aria-live", "off");
      item.appendChild(toggle);
      item.appendChild(name);
      item.appendChild(what);
      item.appendChild(activity);
      var controls = document.createElement("div");
      controls.className = "controls";
      unit.controls.forEach(function (c) {
        var row = document.createElement("div");
        row.className = "control";
        var id = "c-" + key + "-" + c.key;
        var label = document.createElement("label");
        label.htmlFor = id;
        label.textContent = c.label;
        var range = document.createElement("input");
        range.type = "range";
        range.id = id;
        range.min = c.min;
        range.max = c.max;
        range.step = c.step;
        range.value = c.min;
        range.dataset.key = c.key;
        var out = document.createElement("output");
        out.htmlFor = id;
        // A value the document does not hold shows as "—", not as the slider's resting place.
        var show = function () {
          out.textContent = range.dataset.known ? controlText(c, Number(range.value)) : "—";
          range.setAttribute("aria-valuetext", out.textContent);
        };
        range.addEventListener("shown", show);
        show();
        var path = key + "/" + c.key;
        var apply = KavoPage.throttle(function (v) { setValue(path, v, error); }, 120);
        range.addEventListener("input", function () {
          range.dataset.known = "1";
          show();
          apply(Number(range.value));
        });
        // Released (or set with the keyboard): the value it came to rest on, at once.
        range.addEventListener("change", function () { setValue(path, Number(range.value), error); });
        row.appendChild(label);
        row.appendChild(range);
        row.appendChild(out);
        controls.appendChild(row);
      });
      item.appendChild(controls);
      item.appendChild(error);
      host.appendChild(item);
    });
  }

  function renderActivity() {
    Array.prototype.forEach.call(document.querySelectorAll("[data-activity]"), function (el) {
      var key = el.dataset.activity;
      var values = key === "EqChain" ? eqChain() : profile()[key] || {};
      var snap = live && live[UNITS[key].live || key];
      var text = !flag(values.enable) ? "off" : snap && typeof snap === "object" ? UNITS[key].activity(snap) : "";
      el.textContent = text || (live ? "on" : "");
      el.classList.toggle("busy", !!text && text !== "off" && text !== "no reduction");
    });
  }

  // ---- Equaliser ----------------------------------------------------------------------------

  function eqChain() { return profile().EqChain || {}; }
  function activeEqId() { return eqChain().activeEqProfileId || ""; }
  function activeBands() { return (((eqChain().eqProfiles || {})[activeEqId()] || {}).bands) || []; }
  function bandPath(i, field) { return "EqChain/eqProfiles/" + activeEqId() + "/bands/" + i + "/" + field; }

  // A number field held within its limits: a value outside them is refused here, in words, and
  // not sent.
  function boundedInput(band, i, field, label) {
    var limits = eqLimits(sampleRate())[field];
    var wrap = document.createElement("span");
    wrap.className = "field";
    var input = document.createElement("input");
    input.type = "number";
    input.min = limits.min;
    input.max = limits.max;
    input.step = limits.step;
    input.dataset.field = field;
    input.setAttribute("aria-label", "Band " + (i + 1) + " " + label + (limits.unit ? " in " + limits.unit : ""));
    var error = document.createElement("p");
    error.className = "error";
    error.hidden = true;
    error.setAttribute("role", "alert");
    error.id = "eq-" + i + "-" + field + "-error";
    input.setAttribute("aria-describedby", error.id);
    input.addEventListener("change", function () {
      var v = Number(input.value);
      if (input.value === "" || !isFinite(v) || v < limits.min || v > limits.max) {
        input.classList.add("invalid");
        showError(error, "Between " + limits.min + " and " + limits.max + (limits.unit ? " " + limits.unit : "") + ".");
        return;
      }
      input.classList.remove("invalid");
      showError(error, "");
      band()[field] = v;
      drawCurve();
      setValue(bandPath(i, field), v, error);
    });
    wrap.appendChild(input);
    if (limits.unit) {
      var unit = document.createElement("span");
      unit.className = "unit-label";
      unit.textContent = limits.unit;
      wrap.appendChild(unit);
    }
    var cell = document.createElement("td");
    cell.appendChild(wrap);
    cell.appendChild(error);
    return cell;
  }

  function appliedText(i) {
    var a = applied[i];
    if (!a) return "—";
    var parts = [];
    if (a.freq !== undefined) parts.push(Math.round(a.freq) + " Hz");
    if (a.gainDb !== undefined) parts.push(dbText(Number(a.gainDb)));
    if (a.q !== undefined) parts.push("Q " + Number(a.q).toFixed(2));
    if (a.enable !== undefined) parts.push(flag(a.enable) ? "on" : "off");
    return parts.join(" · ") || "—";
  }

  function renderEq() {
    var chain = eqChain();
    $("eq-enable").checked = flag(chain.enable);
    var select = $("eq-profile");
    select.textContent = "";
    (chain.eqProfilesOrder || []).forEach(function (id) {
      select.appendChild(option(id, ((chain.eqProfiles || {})[id] || {}).name || id));
    });
    select.value = activeEqId();
    var key = activeEqId() + "/" + activeBands().length;
    if (bandsBuiltFor !== key) buildBands();
    bandsBuiltFor = key;
    activeBands().forEach(function (band, i) {
      var row = document.querySelector('#bands tr[data-band="' + i + '"]');
      if (!row || !band) return;
      var on = row.querySelector("input[type=checkbox]");
      on.checked = flag(band.enable);
      var type = row.querySelector("select");
      if (type !== document.activeElement) type.value = band.type || "peaking";
      Array.prototype.forEach.call(row.querySelectorAll("input[type=number]"), function (input) {
        if (input !== document.activeElement && !input.classList.contains("invalid"))
          input.value = band[input.dataset.field] === undefined ? "" : band[input.dataset.field];
      });
    });
    drawCurve();
  }

  var bandsBuiltFor = "";
  function buildBands() {
    var body = $("bands");
    body.textContent = "";
    activeBands().forEach(function (initial, i) {
      var band = function () { return activeBands()[i] || {}; };
      var row = document.createElement("tr");
      row.dataset.band = i;
      var number = document.createElement("td");
      var swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = BAND_COLOURS[i % BAND_COLOURS.length];
      number.appendChild(swatch);
      number.appendChild(document.createTextNode(String(i + 1)));
      row.appendChild(number);
      var onCell = document.createElement("td");
      var on = document.createElement("input");
      on.type = "checkbox";
      on.setAttribute("aria-label", "Band " + (i + 1) + " on");
      on.addEventListener("change", function () {
        band().enable = on.checked ? 1 : 0;
        drawCurve();
        setValue(bandPath(i, "enable"), band().enable, $("eq-error"));
      });
      onCell.appendChild(on);
      row.appendChild(onCell);
      var typeCell = document.createElement("td");
      var type = document.createElement("select");
      type.setAttribute("aria-label", "Band " + (i + 1) + " type");
      BAND_TYPES.forEach(function (t) { type.appendChild(option(t[0], t[1])); });
      type.addEventListener("change", function () {
        band().type = type.value;
        drawCurve();
        setValue(bandPath(i, "type"), type.value, $("eq-error"));
      });
      typeCell.appendChild(type);
      row.appendChild(typeCell);
      row.appendChild(boundedInput(band, i, "freq", "frequency"));
      row.appendChild(boundedInput(band, i, "gainDb", "gain"));
      row.appendChild(boundedInput(band, i, "q", "Q"));
      var appliedCell = document.createElement("td");
      appliedCell.className = "applied";
      appliedCell.dataset.applied = i;
      appliedCell.textContent = appliedText(i);
      row.appendChild(appliedCell);
      body.appendChild(row);
    });
  }

  // The curve's geometry: 20 Hz to 20 kHz on a log scale, ±range dB.
  var curve = { range: 18, points: [], drawn: 0 };
  function curveArea() {
    var c = $("curve");
    var w = c.clientWidth || c.width, h = c.clientHeight || c.height;
    return { w: w, h: h, left: 34, right: w - 8, top: 8, bottom: h - 18 };
  }
  function xOf(f, a) { return a.left + (Math.log10(f / 20) / 3) * (a.right - a.left); }
  function fOf(x, a) { return 20 * Math.pow(10, 3 * (x - a.left) / (a.right - a.left)); }
  function yOf(db, a) { return a.top + (1 - (db + curve.range) / (2 * curve.range)) * (a.bottom - a.top); }
  function dbOf(y, a) { return (1 - (y - a.top) / (a.bottom - a.top)) * 2 * curve.range - curve.range; }

  function drawCurve() {
    var canvas = $("curve");
    var a = curveArea();
    var scale = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(a.w * scale) || canvas.height !== Math.round(a.h * scale)) {
      canvas.width = Math.round(a.w * scale);
      canvas.height = Math.round(a.h * scale);
    }
    var g = canvas.getContext("2d");
    g.setTransform(scale, 0, 0, scale, 0, 0);
    g.clearRect(0, 0, a.w, a.h);
    var fs = sampleRate();
    var bands = activeBands();
    var eqOn = flag(eqChain().enable);
    var designs = [];
    curve.points = [];
    bands.forEach(function (band, i) {
      if (!band || !flag(band.enable)) return;
      var d = designBand(band, fs);
      if (!d) return;
      designs.push(d);
      var pass = typeCode(band.type) >= 3;
      var f = Math.min(Math.max(Number(band.freq) || 1000, 20), 20000);
      curve.points.push({ band: i, f: f, db: pass ? 0 : Number(band.gainDb) || 0, pass: pass });
    });
    // grid
    g.font = "11px system-ui, sans-serif";
    g.lineWidth = 1;
    [100, 1000, 10000].forEach(function (f) {
      g.strokeStyle = "#2a3039";
      g.beginPath(); g.moveTo(xOf(f, a), a.top); g.lineTo(xOf(f, a), a.bottom); g.stroke();
      g.fillStyle = "#8a93a0";
      g.fillText(f >= 1000 ? f / 1000 + " kHz" : f + " Hz", xOf(f, a) + 3, a.h - 5);
    });
    [-12, -6, 0, 6, 12].forEach(function (db) {
      g.strokeStyle = db === 0 ? "#3a414c" : "#22272e";
      g.beginPath(); g.moveTo(a.left, yOf(db, a)); g.lineTo(a.right, yOf(db, a)); g.stroke();
      g.fillStyle = "#8a93a0";
      g.fillText((db > 0 ? "+" : "") + db, 4, yOf(db, a) + 4);
    });
    // the combined response
    g.strokeStyle = eqOn ? "#2288dd" : "#5b6370";
    g.lineWidth = 2;
    g.beginPath();
    var samples = Math.max(64, Math.round(a.right - a.left));
    var peak = -Infinity;
    for (var k = 0; k <= samples; k++) {
      var x = a.left + k * (a.right - a.left) / samples;
      var db = designs.length ? responseDb(designs, fOf(x, a), fs) : 0;
      if (!isFinite(db)) db = -curve.range;
      peak = Math.max(peak, db);
      var y = yOf(Math.max(-curve.range, Math.min(curve.range, db)), a);
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
    }
    g.stroke();
    curve.points.forEach(function (p) {
      g.fillStyle = BAND_COLOURS[p.band % BAND_COLOURS.length];
      g.beginPath();
      g.arc(xOf(p.f, a), yOf(Math.max(-curve.range, Math.min(curve.range, p.db)), a), 5, 0, 2 * Math.PI);
      g.fill();
    });
    if (!eqOn) {
      g.fillStyle = "#8a93a0";
      g.fillText("Equaliser off", a.right - 80, a.top + 12);
    }
    curve.drawn += 1;
    canvas.dataset.drawn = curve.drawn;
    canvas.dataset.maxDb = peak.toFixed(2);  // the highest boost drawn
  }

  // Dragging a point moves its band: frequency, and gain for the bands that have one.
  (function () {
    var canvas = $("curve");
    var drag = null;
    var sendBand = KavoPage.throttle(function (i, freq, gain, pass) {
      setValue(bandPath(i, "freq"), freq, $("eq-error"));
      if (!pass) setValue(bandPath(i, "gainDb"), gain, $("eq-error"));
    }, 150);
    function at(event) {
      var r = canvas.getBoundingClientRect();
      return { x: event.clientX - r.left, y: event.clientY - r.top };
    }
    canvas.addEventListener("pointerdown", function (event) {
      if ($("page").disabled) return;
      var p = at(event), a = curveArea();
      var best = null;
      curve.points.forEach(function (q) {
        var dx = xOf(q.f, a) - p.x, dy = yOf(q.db, a) - p.y;
        var dist = Math.sqrt(dx * dx + dy * dy);
        if (dist < 12 && (!best || dist < best.dist)) best = { band: q.band, pass: q.pass, dist: dist };
      });
      if (!best) return;
      drag = best;
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener("pointermove", function (event) {
      if (!drag) return;
      var p = at(event), a = curveArea();
      var limits = eqLimits(sampleRate());
      var band = activeBands()[drag.band];
      var freq = Math.round(Math.min(Math.max(fOf(p.x, a), limits.freq.min), Math.min(limits.freq.max, 20000)));
      var gain = Math.round(Math.min(Math.max(dbOf(p.y, a), limits.gainDb.min), limits.gainDb.max) * 2) / 2;
      band.freq = freq;
      if (!drag.pass) band.gainDb = gain;
      var row = document.querySelector('#bands tr[data-band="' + drag.band + '"]');
      if (row) {
        row.querySelector('[data-field="freq"]').value = freq;
        if (!drag.pass) row.querySelector('[data-field="gainDb"]').value = gain;
      }
      drawCurve();
      sendBand(drag.band, freq, gain, drag.pass);
    });
    function end() { drag = null; }
    canvas.addEventListener("pointerup", end);
    canvas.addEventListener("pointercancel", end);
    window.addEventListener("resize", function () { if (state) drawCurve(); });
  })();

  // ---- Live values --------------------------------------------------------------------------

  // Level meters on a canvas. Frames are drawn only while the page is visible and something is
  // still moving (new values, a falling peak hold, a lit clip light); a hidden page draws nothing.
  var meters = (function () {
    var FLOOR = -60, HOLD_MS = 1500, CLIP_MS = 2000;
    var level = { input: FLOOR, output: FLOOR };
    var hold = { input: FLOOR, output: FLOOR, inputAt: 0, outputAt: 0 };
    var clipAt = -Infinity;
    var frame = 0;

    function fraction(db) { return Math.max(0, Math.min(1, (db - FLOOR) / -FLOOR)); }
    function schedule() {
      if (!frame && document.visibilityState === "visible") frame = requestAnimationFrame(draw);
    }
    function draw(now) {
      frame = 0;
      var canvas = $("meters");
      var w = canvas.clientWidth || 360, h = canvas.clientHeight || 56, scale = window.devicePixelRatio || 1;
      if (canvas.width !== Math.round(w * scale)) { canvas.width = Math.round(w * scale); canvas.height = Math.round(h * scale); }
      var g = canvas.getContext("2d");
      g.setTransform(scale, 0, 0, scale, 0, 0);
      g.clearRect(0, 0, w, h);
      var moving = false;
      ["input", "output"].forEach(function (which, row) {
        var y = 6 + row * 26, bar = 16;
        var age = Date.now() - hold[which + "At"];
        var held = age < HOLD_MS ? hold[which] : Math.max(level[which], hold[which] - (age - HOLD_MS) * 0.03);
        if (held > level[which] + 0.1) moving = true;
        g.fillStyle = "#252a33";
        g.fillRect(28, y, w - 28, bar);
        var grad = g.createLinearGradient(28, 0, w, 0);
        grad.addColorStop(0, "#3fb37f");
        grad.addColorStop(0.75, "#3fb37f");
        grad.addColorStop(0.9, "#d9a53f");
        grad.addColorStop(1, "#e0625a");
        g.fillStyle = grad;
        g.fillRect(28, y, (w - 28) * fraction(level[which]), bar);
        if (held > FLOOR) {
          g.fillStyle = "#d8dde5";
          g.fillRect(28 + (w - 28) * fraction(held) - 2, y, 2, bar);
        }
        g.fillStyle = "#8a93a0";
        g.font = "11px system-ui, sans-serif";
        g.fillText(row ? "Out" : "In", 0, y + 12);
      });
      var clipped = Date.now() - clipAt < CLIP_MS;
      $("clip").classList.toggle("on", clipped);
      if (clipped) moving = true;
      if (moving) schedule();
    }
    function show(which, db, label) {
      level[which] = db;
      if (db >= hold[which] || Date.now() - hold[which + "At"] > HOLD_MS) { hold[which] = db; hold[which + "At"] = Date.now(); }
      var el = $(which + "-level");
      el.setAttribute("aria-valuenow", Math.round(db));
      el.textContent = label + " " + (db <= FLOOR ? "silent" : dbText(db).replace(" dB", " dBFS").replace("+", ""));
    }
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState !== "visible" && frame) { cancelAnimationFrame(frame); frame = 0; }
      else schedule();
    });
    return {
      // levels in dBFS; clipped: the input reached full scale
      update: function (inputDb, outputDb, clipped) {
        show("input", Math.max(FLOOR, inputDb), "In");
        show("output", Math.max(FLOOR, outputDb), "Out");
        if (clipped) clipAt = Date.now();
        schedule();
      },
      rest: function () {
        hold.input = hold.output = FLOOR;
        clipAt = -Infinity;
        show("input", FLOOR, "In");
        show("output", FLOOR, "Out");
        schedule();
      }
    };
  })();

  function number(v, fallback) { return typeof v === "number" && isFinite(v) ? v : fallback; }

  // Set while the effect's connection is down: live values still on their way are stale then.
  // (After a failed request the router only pauses them, and the next ones mean it is live again.)
  var routeDown = false;

  function onRuntime(snapshot) {
    if (routeDown) return;
    live = snapshot;
    if (Array.isArray(snapshot.processing_order)) {
      var next = snapshot.processing_order.filter(function (k) { return UNITS[k]; });
      if (next.join() !== order.join()) { order = next; if (state) renderUnits(); }
    }
    var probe = snapshot.channel_probe || {};
    var meter = snapshot.meter || {};
    var peakPct = number(meter.inputPeak, number(snapshot.input_peak, 0));
    var inDb = Math.max(number(probe.in_l_db, -120), number(probe.in_r_db, -120));
    if (probe.in_l_db === undefined && probe.in_r_db === undefined) inDb = peakPct > 0 ? 20 * Math.log10(peakPct / 100) : -120;
    var outDb = Math.max(number(probe.out_l_db, -120), number(probe.out_r_db, -120));
    if (probe.out_l_db === undefined && probe.out_r_db === undefined) {
      var outPct = number(meter.outputPeak, 0);
      outDb = outPct > 0 ? 20 * Math.log10(outPct / 100) : -120;
    }
    meters.update(inDb, outDb, peakPct >= 100 || inDb >= -0.1);
    var delay = snapshot.delay || {};
    var total = number(delay.totalMs, number(snapshot.delay_total, NaN));
    var parts = [];
    if (isFinite(total)) parts.push("Chain " + total.toFixed(2) + " ms");
    if (typeof delay.bufferMs === "number" && delay.bufferMs > 0) parts.push("block " + delay.bufferMs.toFixed(1) + " ms");
    if (typeof delay.cpuLoadPct === "number") parts.push("CPU " + delay.cpuLoadPct.toFixed(0) + "%");
    $("latency").textContent = parts.join(" · ");
    if (state) renderActivity();
    showLive();
  }

  // The effect is reached. With the master switch off it passes the voice on unprocessed,
  // which the header says rather than "live".
  function showLive() {
    var bypassed = !!state && !$("master").checked;
    $("realtime").dataset.state = bypassed ? "bypassed" : "active";
    $("realtime").textContent = bypassed ? "Processing is bypassed: the master switch is off" : "Processing is live";
  }
  function refreshLive() {
    var shown = $("realtime").dataset.state;
    if (shown === "active" || shown === "bypassed") showLive();
  }

  var REALTIME = {
    handshake_established: "Processing is live",
    request_ok: "Processing is live",
    handshake_not_established: "The effect is not connected: live values start when the microphone is in use",
    request_failed: "The effect did not take the last change; live values are paused",
    request_failed_unroutable: "The effect could not be reached for the last change"
  };
  function onRealtimeStatus(payload) {
    var active = payload.status === "active";
    routeDown = !active && payload.reason === "handshake_not_established";
    var text = REALTIME[payload.reason] || (active ? "Processing is live" : "Processing is paused");
    if (active && text === "Processing is live") {
      showLive();
    } else {
      $("realtime").dataset.state = active ? "active" : "suppressed";
      $("realtime").textContent = text;
    }
    if (!active) restLive();
  }

  // Which element shows errors for a path the effect reports: the control that sent it, if any.
  function errorElementFor(path) {
    path = String(path || "").replace(/^\/+/, "");
    var found = null;
    Object.keys(errorsByPath).forEach(function (sent) {
      if (!found && (path === sent || path.slice(-sent.length - 1) === "/" + sent || sent.slice(-path.length) === path))
        found = errorsByPath[sent];
    });
    // The agent's own requests (the profile it syncs when the effect connects) belong to no
    // control; "realtimeStatus" already says what their failure means.
    return found;
  }

  function onApplied(path, value) {
    var m = /bands\/(\d+)\/(\w+)$/.exec(String(path || ""));
    if (m) {
      applied[m[1]] = applied[m[1]] || {};
      applied[m[1]][m[2]] = value;
    } else if (/bands$/.test(String(path || "")) && Array.isArray(value)) {
      value.forEach(function (b, i) { if (b && typeof b === "object") applied[i] = b; });
    } else {
      return;
    }
    Array.prototype.forEach.call(document.querySelectorAll("[data-applied]"), function (cell) {
      cell.textContent = appliedText(cell.dataset.applied);
    });
  }

  function onEvent(frame) {
    var payload = frame.payload || {};
    if (frame.name === "runtimeParams") onRuntime(payload);
    else if (frame.name === "realtimeStatus") onRealtimeStatus(payload);
    else if (frame.name === "requestFailed") {
      var error = payload.error || {};
      showError(errorElementFor(payload.path), payload.isTimeout
        ? "The effect did not answer in time; the change may not be active."
        : "The effect refused the change" + (error.message ? ": " + error.message : "") + ".");
    } else if (frame.name === "setAck" || frame.name === "getResult") {
      var result = payload.result || {};
      showError(errorsByPath[String(payload.path || "").replace(/^\/+/, "")], "");
      onApplied(payload.path, result.hasOwnProperty("appliedValue") ? result.appliedValue : result.value);
    }
  }

  // ---- The microphone's name ----------------------------------------------------------------

  // The microphone's own name lives in the agent's device registry, which the shell operation
  // "renameDevice" edits; the agent then sends the device list (and this page its new name).
  var renameTimer = 0;
  function renameDevice(takeover) {
    var frame = { op: "renameDevice", page: "shell", deviceId: deviceId, name: $("device-name-input").value };
    if (takeover) frame.allowConflictTakeover = true;
    if (!connection || !connection.send(frame)) {
      showError($("device-name-error"), "Not renamed: the agent is not running.");
      return;
    }
    clearTimeout(renameTimer);
    renameTimer = setTimeout(function () {
      showError($("device-name-error"), "No answer within 8 seconds. Please try again.");
    }, 8000);
  }

  function onRenameAck(frame) {
    clearTimeout(renameTimer);
    var error = $("device-name-error");
    $("device-name-takeover").hidden = !frame.conflict;
    if (frame.ok) {
      $("device-name-form").hidden = true;
      $("rename-device").hidden = false;
      showError(error, "");
    } else {
      showError(error, frame.conflict
        ? "\u201c" + frame.conflictDisplayName + "\u201d is the name of another microphone."
        : "Not renamed: " + (frame.error || "the name was not saved."));
    }
  }

  function closeNameForm() {
    $("device-name-form").hidden = true;
    $("rename-device").hidden = false;
  }
  $("rename-device").addEventListener("click", function () {
    $("device-name-input").value = $("device-name").textContent;
    showError($("device-name-error"), "");
    $("device-name-takeover").hidden = true;
    $("rename-device").hidden = true;
    $("device-name-form").hidden = false;
    $("device-name-input").focus();
  });
  $("device-name-form").addEventListener("submit", function (event) {
    event.preventDefault();
    renameDevice(false);
  });
  $("device-name-input").addEventListener("keydown", function (event) { if (event.key === "Escape") closeNameForm(); });
  $("device-name-takeover").addEventListener("click", function () { renameDevice(true); });
  $("device-name-cancel").addEventListener("click", closeNameForm);

  // ---- Frames -------------------------------------------------------------------------------

  function render() {
    renderProfiles();
    renderUnits();
    renderEq();
    $("master").checked = flag((profile().APO || {}).enable);
    $("master").parentNode.classList.remove("unknown");
    $("master").disabled = !connection || !connection.online();
    refreshLive();
  }

  // The input that carries the processed voice: the audio engine offers it to the desktop's
  // sound server under the device's name (the one the user gave it, else the endpoint's
  // "Microphone (X)" as X) followed by " (Kavo)", without quotes, backslashes or control
  // characters.
  function recordingInputName(device) {
    function clean(text) { return String(text || "").replace(/["'\\\u0000-\u001f\u007f]/g, "").trim(); }
    var name = clean(device.displayName);
    if (!name) {
      var friendly = String(device.friendlyName || "");
      var inner = /^.*? \((.+)\)$/.exec(friendly);
      name = clean(inner ? inner[1] : friendly) || "Microphone";
    }
    return name + " (Kavo)";
  }

  function onFrame(frame) {
    if (frame.op === "micTest" || (frame.op === "event" && frame.name === "requestFailed" &&
                                   /^micTest\//.test((frame.payload || {}).path || ""))) {
      if (window.KavoMicTest) window.KavoMicTest.onFrame(frame);
      return;
    }
    if (frame.op === "activeDevice" && frame.device) {
      deviceId = frame.device.deviceId || deviceId;
      var name = frame.device.displayName || frame.device.friendlyName || frame.device.model || "Taluma M1";
      $("device-name").textContent = name;
      document.title = name + " · KAVO Studio";
      $("recording-input").textContent = "Use '" + recordingInputName(frame.device) + "' in your recording program";
      renderHealth(frame.device.health);
    } else if (frame.op === "deviceHealth") {
      ((frame.payload || {}).devices || []).forEach(function (entry) {
        if (entry.deviceId === deviceId) renderHealth(entry);
      });
    } else if (frame.op === "state" && frame.payload) {
      deviceId = frame.deviceId || deviceId;
      state = frame.payload;
      showPage();
      render();
    } else if (frame.type === "stateChanged" && state) {
      if (frame.path === "/profile") { state.profile = frame.value || {}; render(); }
      else if (frame.path === "/profiles") { state.profiles = frame.value || {}; renderProfiles(); }
      else if (frame.path === "/activeProfile") { state.activeProfile = frame.value || ""; renderProfiles(); }
    } else if (frame.op === "event" && frame.target === "apo") {
      onEvent(frame);
    } else if (frame.op === "delta" && frame.target === "apo") {
      onApplied(frame.path, frame.value);
    } else if (frame.op === "deviceRenameAck") {
      onRenameAck(frame);
    } else if (frame.op === "profileApplied" && frame.status !== "ok") {
      showError($("profile-error"), "The profile could not be applied.");
    }
  }

  // ---- Controls -----------------------------------------------------------------------------

  function validName(text) {
    var t = text.trim();
    if (!t) return "Please enter a name.";
    var taken = (state.profileOrder || []).some(function (id) {
      var p = state.profiles[id] || {};
      return id !== state.activeProfile && String(p.name || id).toLowerCase() === t.toLowerCase();
    });
    return taken ? "Another profile already has this name." : "";
  }

  $("profile").addEventListener("change", function () {
    request({ op: "applyProfile", profile: $("profile").value }, $("profile-error"));
  });
  $("add-profile").addEventListener("click", function () { request({ op: "addProfile" }, $("profile-error")); });
  $("copy-profile").addEventListener("click", function () {
    request({ op: "copyProfile", profile: state.activeProfile }, $("profile-error"));
  });
  $("rename-profile").addEventListener("click", function () {
    KavoPage.dialog({ title: "Rename profile", label: "Profile name", input: profile().name || "", confirm: "Rename",
                      validate: validName }).then(function (name) {
      if (name !== null && name.trim() !== (profile().name || ""))
        request({ op: "setProfileName", profile: state.activeProfile, newProfile: name.trim() }, $("profile-error"));
    });
  });
  $("reset-profile").addEventListener("click", function () {
    KavoPage.dialog({ title: "Reset \u201c" + (profile().name || state.activeProfile) + "\u201d?",
                      text: "All of its settings go back to their defaults.", confirm: "Reset", danger: true })
      .then(function (ok) { if (ok) request({ op: "resetProfile", profile: state.activeProfile }, $("profile-error")); });
  });
  $("delete-profile").addEventListener("click", function () {
    KavoPage.dialog({ title: "Delete \u201c" + (profile().name || state.activeProfile) + "\u201d?",
                      text: "The profile and its settings are removed. This cannot be undone.", confirm: "Delete", danger: true })
      .then(function (ok) { if (ok) request({ op: "deleteProfile", profile: state.activeProfile }, $("profile-error")); });
  });
  $("eq-profile").addEventListener("change", function () {
    setValue("EqChain/activeEqProfileId", $("eq-profile").value, $("eq-error"));
  });
  $("reset-eq").addEventListener("click", function () {
    KavoPage.dialog({ title: "Reset the bands?", text: "The bands of this EQ preset go back to their defaults.",
                      confirm: "Reset", danger: true }).then(function (ok) {
      if (ok) request({ op: "resetEqProfile", args: { profile: state.activeProfile, eqProfile: activeEqId() } }, $("eq-error"));
    });
  });
  $("eq-enable").addEventListener("change", function (e) {
    eqChain().enable = e.target.checked ? 1 : 0;
    drawCurve();
    setValue("EqChain/enable", e.target.checked ? 1 : 0, $("eq-error"));
  });
  $("master").addEventListener("change", function (e) {
    setValue("APO/enable", e.target.checked ? 1 : 0, $("master-error"));
    refreshLive();
  });
  $("back").addEventListener("click", function () {
    if (connection && !connection.send({ op: "openShell", page: "device", deviceId: deviceId }))
      showError($("master-error"), "The device list cannot be opened while the agent is away.");
  });

  // The curve's arithmetic, for checking it against the effect's own equaliser:
  // the response in dB at f of the given bands in series, null for a band the effect disables.
  window.KavoEqResponse = function (bands, f, fs) {
    var designs = bands.map(function (b) { return designBand(b, fs); });
    if (designs.some(function (d) { return !d; })) return null;
    return responseDb(designs, f, fs);
  };

  connection = KavoPage.connect({ page: "device", title: "KAVO Studio", onFrame: onFrame, onLink: setLink });
  if (connection) deviceId = connection.params.get("deviceId") || "";
  // The mic test answers through its own "micTest" frames, so its requests show no error here.
  if (window.KavoMicTest) window.KavoMicTest.attach(function (frame) { request(frame); });
  meters.rest();
})();

"use strict";
// The page's behaviour: shows the last View it was given, runs the connection clock and turns
// the user's actions into calls. It decides nothing about connecting, access or routes.

const api = window.api;
const DAY = 86400000;
const PROBLEMS = ["network", "access", "bridge", "code"];

const $ = (id) => document.getElementById(id);

let view = { phase: "idle", access: "unknown" };
let since = 0;
let hint = "";

const russian = (navigator.language || "").toLowerCase().startsWith("ru");
const lang = russian ? "ru" : "en";
const T = russian ? RU : EN;
document.documentElement.lang = lang;

// Failures reach the page as the View's problem; a rejected call itself shows nothing.
function quiet(promise) {
  return Promise.resolve(promise).catch(() => undefined);
}

function has(map, key) {
  return typeof key === "string" && Object.hasOwn(map, key);
}

function countryName(code) {
  return has(T.countries, code) ? T.countries[code] : code;
}

// Puts a flag drawing and then a plain text into an element; only the drawing is markup.
function flagged(el, code, text) {
  el.replaceChildren();
  el.insertAdjacentHTML("afterbegin", flag(code));
  el.append(text);
}

function hideSheet(sheet) {
  sheet.hidden = true;
}

function pad(n) {
  return String(n).padStart(2, "0");
}

function clock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return [h, m, s].map(pad).join(":");
}

// Upper case, only 0-9 and A-Z, at most twelve, a dash after each full group of four.
function rewriteCode(value) {
  const bare = value
    .toUpperCase()
    .replace(/[^0-9A-Z]/g, "")
    .slice(0, 12);
  return bare.replace(/(.{4})(?=.)/g, "$1-");
}

function expiry(when, now) {
  const date = new Date(when);
  const options = { day: "numeric", month: "long" };
  if (date.getFullYear() !== new Date(now).getFullYear()) {
    options.year = "numeric";
  }
  return date.toLocaleDateString(lang, options);
}

function show(next) {
  if (!next || typeof next !== "object") {
    return;
  }
  if (next.phase === "connected" && view.phase !== "connected") {
    since = Date.now();
  }
  if (next.access === "active") {
    hint = "";
  }
  view = next;
  paint();
  tick();
}

function paint() {
  const on = view.phase === "connected";
  const busy = view.phase === "connecting";
  const problem = view.problem || "";

  Scene.set(on ? "on" : busy ? "busy" : "idle");

  const orb = $("orb");
  orb.classList.toggle("on", on);
  orb.classList.toggle("busy", busy);
  orb.setAttribute("aria-label", on ? T.capOn : T.capOff);

  $("title").textContent = on ? T.onTitle : busy ? T.busyTitle : T.idleTitle;
  $("caption").textContent = on ? T.capOn : busy ? T.capBusy : T.capOff;

  const state = $("state");
  state.classList.toggle("bad", problem !== "");
  state.classList.toggle("live", on && problem === "");
  if (problem !== "") {
    state.textContent = PROBLEMS.includes(problem) ? T[problem] : "";
  } else if (hint) {
    state.textContent = hint;
  } else if (!on) {
    state.textContent = busy ? T.busySub : T.idleSub;
  }

  const country = view.country || "";
  if (country) {
    flagged($("routeName"), country, countryName(country));
    $("routeHint").textContent = T.oneHint;
  } else {
    $("routeName").textContent = T.smart;
    $("routeHint").textContent = T.smartShort;
  }
  $("routeOpen").disabled = on || busy;

  for (const card of document.querySelectorAll(".pick")) {
    card.classList.toggle("chosen", card.dataset.code === country);
  }

  $("codeNote").textContent = problem === "code" ? T.code : hint;

  paintTerm();
}

function paintTerm() {
  const now = Date.now();
  const until = view.expiresAt ? Date.parse(view.expiresAt) : NaN;
  // A date that cannot be read is treated like a missing one rather than shown as "NaN".
  const active = view.access === "active" && !Number.isNaN(until);
  const days = active ? Math.ceil((until - now) / DAY) : 0;

  if (active) {
    $("termTitle").textContent = days > 1 ? T.left(days) : T.lastDay;
    $("termSub").textContent = `${T.until} ${expiry(until, now)}`;
  } else {
    $("termTitle").textContent = view.access === "unknown" ? T.checking : T.noAccess;
    $("termSub").textContent = view.access === "unknown" ? "" : T.noAccessSub;
  }
  $("term").classList.toggle("empty", !active);

  const share = Math.min(1, Math.max(0, days / 30));
  $("ringArc").style.strokeDashoffset = String(88 * (1 - share));

  $("telegram").hidden = active;
  $("renew").hidden = !active;
}

function tick() {
  if (view.phase !== "connected" || view.problem) {
    return;
  }
  const exit = view.exit || "";
  flagged($("state"), exit, `${exit ? countryName(exit) : ""} · ${clock(Date.now() - since)}`);
}

// 1. language is chosen above; 2. fixed texts
$("routeLabel").textContent = T.route;
$("routeTitle").textContent = T.route;
$("routeLead").textContent = T.routeLead;
$("smartName").textContent = T.smart;
$("smartHint").textContent = T.smartHint;
$("oneCountry").textContent = T.oneCountry;
$("menuTitle").textContent = T.menu;
$("telegram").textContent = T.telegram;
$("renew").textContent = T.renew;
$("redeem").textContent = T.redeem;
$("scope").textContent = T.scope;
{
  const badge = document.createElement("span");
  badge.className = "best";
  badge.textContent = T.best;
  $("smartName").append(" ", badge);
}
$("code").placeholder = T.codeHint;
$("menuOpen").setAttribute("aria-label", T.menu);

// 3. the country grid
for (const code of Object.keys(T.countries)) {
  const card = document.createElement("button");
  card.type = "button";
  card.className = "card pick";
  card.dataset.code = code;
  card.insertAdjacentHTML("afterbegin", flag(code));
  const name = document.createElement("b");
  name.textContent = T.countries[code];
  card.append(name);
  $("countries").append(card);
}

// 4. back and link buttons
for (const back of document.querySelectorAll(".sheet .back")) {
  back.textContent = `‹ ${T.back}`;
  back.addEventListener("click", () => hideSheet(back.closest(".sheet")));
}
for (const link of document.querySelectorAll("[data-link]")) {
  const name = link.dataset.link;
  link.textContent = T[name];
  link.addEventListener("click", () => quiet(api.Open(name)));
}

// 5. handlers
$("orb").addEventListener("click", () => {
  if (view.phase === "connected" || view.phase === "connecting") {
    quiet(api.Disconnect());
  } else {
    quiet(api.Connect());
  }
});
$("routeOpen").addEventListener("click", () => {
  $("routeSheet").hidden = false;
});
for (const opener of [$("menuOpen"), $("term")]) {
  opener.addEventListener("click", () => {
    $("menuSheet").hidden = false;
  });
}
for (const card of document.querySelectorAll(".pick")) {
  card.addEventListener("click", () => {
    quiet(api.Choose(card.dataset.code));
    setTimeout(() => hideSheet($("routeSheet")), 220);
  });
}
$("renew").addEventListener("click", () => quiet(api.Open("renew")));
$("telegram").addEventListener("click", async () => {
  if ((await quiet(api.Telegram())) === true) {
    hint = T.waitTelegram;
    paint();
  }
});
$("code").addEventListener("input", () => {
  const field = $("code");
  const value = rewriteCode(field.value);
  if (value !== field.value) {
    field.value = value;
  }
});
$("codeForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const redeem = $("redeem");
  redeem.disabled = true;
  try {
    if ((await quiet(api.Redeem($("code").value))) === true) {
      $("code").value = "";
      hideSheet($("menuSheet"));
    }
  } finally {
    redeem.disabled = false;
  }
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    for (const sheet of document.querySelectorAll(".sheet")) {
      hideSheet(sheet);
    }
  }
});
$("agree").addEventListener("click", async () => {
  const pin = !$("dockRow").hidden && $("dock").checked;
  await quiet(api.Agree(pin));
  hideSheet($("setupSheet"));
});
$("update").addEventListener("click", () => quiet(api.Open("update")));

// 6. the setup sheet and the update card
for (const key of ["setupTitle", "setupWhat", "setupBack", "setupKnow", "agree", "setupFine"]) {
  $(key).textContent = T[key];
}
$("dockLabel").textContent = T.dock;
$("update").textContent = T.update;

// 7. the calls at load; their answers come back in any order
quiet(api.Setup()).then((agreed) => {
  $("setupSheet").hidden = agreed === true;
});
quiet(api.Platform()).then((name) => {
  $("dockRow").hidden = name !== "darwin";
});
quiet(api.Update()).then((offered) => {
  $("update").hidden = offered !== true;
});

// 8. the pushed Views
window.tovlen.on("view", show);

// 9. the two timers
setInterval(tick, 1000);
setInterval(paintTerm, 60000);

// 10. the View, 11. the version
quiet(api.View()).then(show);
quiet(api.Version()).then((v) => {
  if (typeof v === "string") {
    $("version").textContent = `Tovlen ${v}`;
  }
});

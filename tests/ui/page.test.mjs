// The page's behaviour in real Chromium, against the fake page-side runtime.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { answer, calls, emit, hidden, load, names, open, settle, start, text, View } from "./harness.mjs";

const NOW = Date.parse("2026-06-15T12:00:00Z");
const DAY = 86400000;

let env;
before(async () => {
  env = await start();
});
after(async () => {
  await env?.close();
});

// Opens the page with the fake clock at NOW and answers the load calls.
async function ready(options = {}, answers = {}) {
  const page = await open(env, { clock: NOW, ...options });
  await load(page, answers);
  return page;
}


describe("load", () => {
  test("calls Setup, Platform, Update, subscribes, then View and Version, and never Refresh", async () => {
    const page = await open(env, { clock: NOW });
    const made = await calls(page);
    assert.deepEqual(
      made.map((c) => c.method),
      ["Setup", "Platform", "Update", "View", "Version"],
    );
    assert.equal(made.find((c) => c.method === "View").listening, 1, "subscribed before View");
    assert.equal(made.find((c) => c.method === "Update").listening, 0, "subscribed after Update");

    // Nothing of the View is painted before the first one arrives.
    for (const id of ["title", "caption", "state"]) {
      assert.equal(await text(page, id), "", id);
    }
    // Answers in the reverse order are used all the same.
    for (const [m, v] of [["Version", "0.9.1"], ["View", View({ phase: "connecting" })], ["Update", true], ["Platform", "darwin"], ["Setup", false]]) {
      await answer(page, m, v);
    }
    await settle(page);
    assert.equal(await text(page, "version"), "Tovlen 0.9.1");
    assert.equal(await text(page, "title"), "Lowering the bridge…");
    assert.equal(await hidden(page, "update"), false);
    assert.equal(await hidden(page, "dockRow"), false);
    assert.equal(await hidden(page, "setupSheet"), false);

    await page.clock.runFor(120000);
    assert.ok(!(await names(page)).includes("Refresh"));
    assert.deepEqual(page.problems, [], "no script or policy errors");
    await page.close();
  });

  test("answers decide the setup sheet, the Dock row and the update card", async () => {
    const cases = [
      { setup: false, platform: "darwin", update: true, sheet: true, dock: true, card: true },
      { setup: true, platform: "linux", update: false, sheet: false, dock: false, card: false },
      { setup: false, platform: "windows", update: false, sheet: true, dock: false, card: false },
      { setup: true, platform: "darwin", update: true, sheet: false, dock: true, card: true },
    ];
    for (const c of cases) {
      const page = await ready({}, { setup: c.setup, platform: c.platform, update: c.update });
      const name = JSON.stringify(c);
      assert.equal(!(await hidden(page, "setupSheet")), c.sheet, name);
      assert.equal(!(await hidden(page, "dockRow")), c.dock, name);
      assert.equal(!(await hidden(page, "update")), c.card, name);
      await page.close();
    }
  });

  test("the fonts load from ui/fonts for both scripts", async () => {
    const page = await ready({ locale: "ru-RU" }, { setup: false });
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.unicodeRange}`);
    });
    for (const want of [/Manrope.*U\+400-45F/, /Manrope.*U\+0-FF/, /Prata.*U\+400-45F/, /Prata.*U\+0-FF/]) {
      assert.ok(loaded.some((f) => want.test(f)), `${want} in ${loaded}`);
    }
    await page.close();
  });
});

test("a View answer that comes after a newer event is shown until the next event", async () => {
  const page = await open(env, { clock: NOW });
  await emit(page, View({ phase: "connected", exit: "DE" }));
  assert.equal(await text(page, "title"), "The bridge is down");
  await answer(page, "View", View({ phase: "idle" }));
  await settle(page);
  assert.equal(await text(page, "title"), "The bridge is open");
  await emit(page, View({ phase: "connecting" }));
  assert.equal(await text(page, "title"), "Lowering the bridge…");
  await page.close();
});

describe("language", () => {
  test("Russian exactly when the browser's language begins with ru", async () => {
    const cases = [
      { locale: "ru", lang: "ru", idle: "Мост разведён", first: "Германия" },
      { locale: "ru-RU", lang: "ru", idle: "Мост разведён", first: "Германия" },
      { locale: "uk", lang: "en", idle: "The bridge is open", first: "Germany" },
      { locale: "en", lang: "en", idle: "The bridge is open", first: "Germany" },
    ];
    for (const c of cases) {
      const page = await ready({ locale: c.locale });
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.locale);
      assert.equal(await text(page, "title"), c.idle, c.locale);
      const grid = await page.$$eval("#countries .pick", (cards) => cards.map((b) => [b.dataset.code, b.textContent]));
      assert.deepEqual(grid.map(([code]) => code), ["DE", "NL", "FI", "AT", "US", "RU"], c.locale);
      assert.equal(grid[0][1], c.first, c.locale);
      await page.close();
    }
  });

  test("fixed texts are filled from the chosen set", async () => {
    const page = await ready({ locale: "en-GB" });
    const got = await page.evaluate(() => {
      const t = (id) => document.getElementById(id).textContent;
      return {
        routeLabel: t("routeLabel"),
        routeTitle: t("routeTitle"),
        smartName: t("smartName"),
        badge: document.querySelector("#smartName .best").textContent,
        back: [...document.querySelectorAll(".back")].map((b) => b.textContent),
        links: [...document.querySelectorAll("[data-link]")].map((b) => b.textContent),
        placeholder: document.getElementById("code").placeholder,
        agree: t("agree"),
        update: t("update"),
        dock: t("dockLabel"),
      };
    });
    assert.deepEqual(got, {
      routeLabel: "Route",
      routeTitle: "Route",
      smartName: "Two worlds best",
      badge: "best",
      back: ["‹ Back", "‹ Back"],
      links: ["Support", "Privacy policy", "Terms of use"],
      placeholder: "Code",
      agree: "Allow and continue",
      update: "A new version of Tovlen is out — download",
      dock: "Keep Tovlen in the Dock",
    });
    await page.close();
  });
});

// What paint shows for one View, read back from the document.
async function painted(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const orb = $("orb");
    return {
      title: $("title").textContent,
      caption: $("caption").textContent,
      state: $("state").textContent,
      bad: $("state").classList.contains("bad"),
      live: $("state").classList.contains("live"),
      orb: orb.classList.contains("on") ? "on" : orb.classList.contains("busy") ? "busy" : "plain",
      label: orb.getAttribute("aria-label"),
      routeDisabled: $("routeOpen").disabled,
      note: $("codeNote").textContent,
      mode: window.__modes.at(-1),
    };
  });
}

async function spyScene(page) {
  await page.evaluate(() => {
    window.__modes = [];
    const set = Scene.set;
    Scene.set = (m) => {
      window.__modes.push(m);
      set(m);
    };
  });
}

describe("paint", () => {
  test("each phase and problem", async () => {
    const cases = [
      {
        view: { phase: "idle" },
        want: { title: "The bridge is open", caption: "Lower the bridge", state: "Press the button to lower it", bad: false, live: false, orb: "plain", label: "Lower the bridge", routeDisabled: false, note: "", mode: "idle" },
      },
      {
        view: { phase: "connecting" },
        want: { title: "Lowering the bridge…", caption: "Cancel", state: "Usually a couple of seconds", bad: false, live: false, orb: "busy", label: "Lower the bridge", routeDisabled: true, note: "", mode: "busy" },
      },
      {
        view: { phase: "connected", exit: "FI" },
        want: { title: "The bridge is down", caption: "Press to raise it", state: "Finland · 00:00:00", bad: false, live: true, orb: "on", label: "Press to raise it", routeDisabled: true, note: "", mode: "on" },
      },
      {
        view: { phase: "failed", problem: "bridge" },
        want: { title: "The bridge is open", caption: "Lower the bridge", state: "The bridge did not come down. Press again or pick another country", bad: true, live: false, orb: "plain", label: "Lower the bridge", routeDisabled: false, note: "", mode: "idle" },
      },
      {
        view: { phase: "failed", problem: "network" },
        want: { title: "The bridge is open", caption: "Lower the bridge", state: "Tovlen is unreachable. Check your internet and press again", bad: true, live: false, orb: "plain", label: "Lower the bridge", routeDisabled: false, note: "", mode: "idle" },
      },
      {
        view: { phase: "idle", problem: "access" },
        want: { title: "The bridge is open", caption: "Lower the bridge", state: "Your access has ended. Renew it in Telegram or enter a code", bad: true, live: false, orb: "plain", label: "Lower the bridge", routeDisabled: false, note: "", mode: "idle" },
      },
      {
        view: { phase: "connected", exit: "DE", problem: "code" },
        want: { title: "The bridge is down", caption: "Press to raise it", state: "This code was not found or has been used", bad: true, live: false, orb: "on", label: "Press to raise it", routeDisabled: true, note: "This code was not found or has been used", mode: "on" },
      },
    ];
    const page = await ready();
    await spyScene(page);
    for (const c of cases) {
      await emit(page, View(c.view));
      assert.deepEqual(await painted(page), c.want, JSON.stringify(c.view));
    }
    await page.close();
  });

  test("the big button connects while idle or failed and disconnects otherwise", async () => {
    const page = await ready();
    const cases = [
      ["idle", "Connect"],
      ["failed", "Connect"],
      ["connecting", "Disconnect"],
      ["connected", "Disconnect"],
    ];
    for (const [phase, method] of cases) {
      await emit(page, View({ phase }));
      await page.click("#orb");
      assert.equal((await names(page)).at(-1), method, phase);
    }
    await page.close();
  });

  test("the route card and the chosen pick follow the View's country", async () => {
    const page = await ready({ locale: "ru-RU" });
    await emit(page, View({ country: "AT" }));
    const chosen = () => page.$$eval(".pick.chosen", (cards) => cards.map((c) => c.dataset.code));
    assert.equal(await text(page, "routeName"), "Австрия");
    assert.equal(await page.locator("#routeName svg.flag").count(), 1);
    assert.equal(await text(page, "routeHint"), "Всё — через одну страну");
    assert.deepEqual(await chosen(), ["AT"]);
    await emit(page, View({ country: "" }));
    assert.equal(await text(page, "routeName"), "Два мира");
    assert.equal(await text(page, "routeHint"), "Звонки и соцсети → Европа · Банки → как дома");
    assert.deepEqual(await chosen(), [""]);
    await page.close();
  });

  test("the sign-in hint shows until access is active, and the clock wins while connected", async () => {
    const page = await ready();
    await page.click("#menuOpen");
    await page.click("#telegram");
    await answer(page, "Telegram", false);
    await settle(page);
    assert.equal(await text(page, "state"), "Press the button to lower it", "false changes nothing");

    await page.click("#telegram");
    await answer(page, "Telegram", true);
    await settle(page);
    const wait = "Confirm the sign-in in Telegram — this window will update itself";
    assert.equal(await text(page, "state"), wait);
    assert.equal(await text(page, "codeNote"), wait);

    await emit(page, View({ phase: "connected", exit: "NL" }));
    assert.equal(await text(page, "state"), "Netherlands · 00:00:00");

    await emit(page, View({ phase: "idle", access: "expired" }));
    assert.equal(await text(page, "state"), wait, "the hint stays without active access");
    await emit(page, View({ phase: "idle", access: "active", expiresAt: "2026-07-01T00:00:00Z" }));
    assert.equal(await text(page, "state"), "Press the button to lower it");
    assert.equal(await text(page, "codeNote"), "");
    await page.close();
  });
});

describe("access card", () => {
  test("title, subtitle, ring and buttons for each access", async () => {
    const at = (days) => new Date(NOW + days * DAY).toISOString();
    const cases = [
      { view: { access: "unknown" }, title: "Checking access…", sub: "", empty: true, offset: 88, telegram: true, renew: false },
      { view: { access: "expired" }, title: "No access yet", sub: "Sign in with Telegram or enter a code", empty: true, offset: 88, telegram: true, renew: false },
      { view: { access: "active", expiresAt: "" }, title: "No access yet", sub: "Sign in with Telegram or enter a code", empty: true, offset: 88, telegram: true, renew: false },
      { view: { access: "active", expiresAt: at(15) }, title: "15 days left", sub: "until June 30", empty: false, offset: 44, telegram: false, renew: true },
      { view: { access: "active", expiresAt: at(1.5) }, title: "2 days left", sub: "until June 17", empty: false, offset: 88 * (1 - 2 / 30), telegram: false, renew: true },
      { view: { access: "active", expiresAt: at(0.5) }, title: "Last day", sub: "until June 16", empty: false, offset: 88 * (1 - 1 / 30), telegram: false, renew: true },
      { view: { access: "active", expiresAt: at(-3) }, title: "Last day", sub: "until June 12", empty: false, offset: 88, telegram: false, renew: true },
      { view: { access: "active", expiresAt: at(45) }, title: "45 days left", sub: "until July 30", empty: false, offset: 0, telegram: false, renew: true },
      { view: { access: "active", expiresAt: "2027-01-20T00:00:00Z" }, title: "219 days left", sub: "until January 20, 2027", empty: false, offset: 0, telegram: false, renew: true },
    ];
    const page = await ready();
    for (const c of cases) {
      await emit(page, View(c.view));
      const got = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          title: $("termTitle").textContent,
          sub: $("termSub").textContent,
          empty: $("term").classList.contains("empty"),
          offset: Number($("ringArc").style.strokeDashoffset),
          telegram: !$("telegram").hidden,
          renew: !$("renew").hidden,
        };
      });
      const name = JSON.stringify(c.view);
      assert.ok(Math.abs(got.offset - c.offset) < 1e-3, `${name}: offset ${got.offset}`);
      const { view, ...want } = c;
      assert.deepEqual({ ...got, offset: c.offset }, want, name);
    }
    await page.close();
  });

  test("Russian dates and plural, and the card repaints every minute", async () => {
    const page = await ready({ locale: "ru" });
    await emit(page, View({ access: "active", expiresAt: new Date(NOW + DAY + 30000).toISOString() }));
    assert.equal(await text(page, "termTitle"), "Осталось 2 дня");
    assert.equal(await text(page, "termSub"), "до 16 июня");
    await page.clock.runFor(60000);
    assert.equal(await text(page, "termTitle"), "Последний день");
    await emit(page, View({ access: "active", expiresAt: "2025-03-08T00:00:00Z" }));
    assert.equal(await text(page, "termSub"), "до 8 марта 2025 г.");
    await page.close();
  });

  test("the access card and the menu button open the menu sheet; renew opens its link", async () => {
    const page = await ready();
    for (const opener of ["#term", "#menuOpen"]) {
      await page.click(opener);
      assert.equal(await hidden(page, "menuSheet"), false, opener);
      await page.click("#menuSheet .back");
      assert.equal(await hidden(page, "menuSheet"), true, opener);
    }
    await emit(page, View({ access: "active", expiresAt: "2026-07-01T00:00:00Z" }));
    await page.click("#term");
    await page.click("#renew");
    for (const link of ["support", "privacy", "terms"]) {
      await page.click(`[data-link=${link}]`);
    }
    const opens = (await calls(page)).filter((c) => c.method === "Open").map((c) => c.args[0]);
    assert.deepEqual(opens, ["renew", "support", "privacy", "terms"]);
    await page.close();
  });
});

describe("connection clock", () => {
  test("counts from the moment connected was seen, with the exit's flag and name", async () => {
    const page = await ready({}, { view: View({ phase: "connected", exit: "US" }) });
    assert.equal(await text(page, "state"), "USA · 00:00:00", "a first View already connected starts the clock");
    assert.equal(await page.locator("#state svg.flag").count(), 1);

    await page.clock.runFor(62000);
    assert.equal(await text(page, "state"), "USA · 00:01:02");
    await emit(page, View({ phase: "connected", exit: "RU" }));
    assert.equal(await text(page, "state"), "Russia · 00:01:02", "a later connected View keeps the start");

    await page.clock.fastForward(25 * 3600 * 1000);
    await page.clock.runFor(1000);
    assert.match(await text(page, "state"), /^Russia · 25:01:0\d$/, "hours do not wrap");

    await emit(page, View({ phase: "idle" }));
    await page.clock.runFor(5000);
    await emit(page, View({ phase: "connected", exit: "XX" }));
    assert.equal(await text(page, "state"), "XX · 00:00:00", "restarts; an unknown exit shows its code");
    assert.equal(await page.locator("#state svg").count(), 0);

    await emit(page, View({ phase: "connected", exit: '<img src=x onerror="window.__bad=1">' }));
    assert.equal(await page.locator("#state img").count(), 0, "the exit is text, never markup");
    assert.match(await text(page, "state"), /^<img src=x/);

    await emit(page, View({ phase: "connected", exit: "" }));
    assert.equal(await text(page, "state"), " · 00:00:00");
    await page.close();
  });
});

describe("code form", () => {
  test("the field rewrites what is typed", async () => {
    const cases = [
      ["ab12cd34ef56gh78", "AB12-CD34-EF56"],
      ["abcd", "ABCD"],
      ["abcde", "ABCD-E"],
      ["ab-cd ef/gh", "ABCD-EFGH"],
      ["кодabЖ12", "AB12"],
      ["abcd-", "ABCD"],
    ];
    const page = await ready();
    await page.click("#menuOpen");
    for (const [typed, shown] of cases) {
      await page.fill("#code", "");
      await page.locator("#code").pressSequentially(typed);
      assert.equal(await page.inputValue("#code"), shown, typed);
    }
    await page.close();
  });

  test("submitting redeems the shown code; true empties and closes, anything else keeps", async () => {
    const cases = [
      { answer: true, ok: true, value: "", sheetHidden: true },
      { answer: false, ok: true, value: "ABCD-EFGH-IJKL", sheetHidden: false },
      { answer: "native failure", ok: false, value: "ABCD-EFGH-IJKL", sheetHidden: false },
    ];
    for (const c of cases) {
      const page = await ready();
      await page.click("#menuOpen");
      await page.locator("#code").pressSequentially("abcdefghijkl");
      await page.press("#code", "Enter");
      await settle(page);
      const redeem = (await calls(page)).filter((x) => x.method === "Redeem");
      assert.deepEqual(redeem.map((x) => x.args), [["ABCD-EFGH-IJKL"]]);
      assert.equal(await page.isDisabled("#redeem"), true, "disabled while the call runs");
      await answer(page, "Redeem", c.answer, c.ok);
      await settle(page);
      const name = JSON.stringify(c);
      assert.equal(await page.isDisabled("#redeem"), false, name);
      assert.equal(await page.inputValue("#code"), c.value, name);
      assert.equal(await hidden(page, "menuSheet"), c.sheetHidden, name);
      assert.equal(page.url().endsWith("index.html"), true, "no navigation");
      await page.close();
    }
  });

  test("a code problem shows in the state line and in the note", async () => {
    const page = await ready({ locale: "ru-RU" });
    await emit(page, View({ problem: "code" }));
    assert.equal(await text(page, "state"), "Такой код не найден или уже использован");
    assert.equal(await text(page, "codeNote"), "Такой код не найден или уже использован");
    await page.close();
  });
});

describe("sheets", () => {
  test("a pick calls Choose and closes the route sheet 220 ms later, whatever the answer", async () => {
    const page = await ready();
    for (const [selector, code] of [["#countries [data-code=FI]", "FI"], [".pick.smart", ""]]) {
      await page.click("#routeOpen");
      await page.click(selector);
      assert.deepEqual((await calls(page)).at(-1), { method: "Choose", args: [code], listening: 1, settled: false });
      await page.clock.runFor(219);
      assert.equal(await hidden(page, "routeSheet"), false, `${code}: still open at 219 ms`);
      await page.clock.runFor(1);
      assert.equal(await hidden(page, "routeSheet"), true, `${code}: closed at 220 ms`);
    }
    await page.close();
  });

  test("the route card is disabled while busy or on", async () => {
    const page = await ready();
    await emit(page, View({ phase: "connected" }));
    await page.click("#routeOpen", { force: true });
    assert.equal(await hidden(page, "routeSheet"), true);
    await page.close();
  });

  test("Escape hides every sheet, the setup sheet included, without agreeing", async () => {
    const page = await ready({}, { setup: false });
    await page.evaluate(() => {
      document.getElementById("routeSheet").hidden = false;
      document.getElementById("menuSheet").hidden = false;
    });
    await page.keyboard.press("Escape");
    for (const id of ["routeSheet", "menuSheet", "setupSheet"]) {
      assert.equal(await hidden(page, id), true, id);
    }
    assert.ok(!(await names(page)).includes("Agree"));
    await page.close();
  });

  test("the agree button passes the Dock flag and hides the sheet once Agree returns", async () => {
    const cases = [
      { platform: "darwin", uncheck: false, pin: true },
      { platform: "darwin", uncheck: true, pin: false },
      { platform: "linux", uncheck: false, pin: false },
    ];
    for (const c of cases) {
      const page = await ready({}, { setup: false, platform: c.platform });
      if (c.uncheck) {
        await page.click("#dockLabel");
      }
      await page.click("#agree");
      const name = JSON.stringify(c);
      assert.deepEqual((await calls(page)).filter((x) => x.method === "Agree").map((x) => x.args), [[c.pin]], name);
      assert.equal(await hidden(page, "setupSheet"), false, `${name}: waits for Agree`);
      await answer(page, "Agree", undefined);
      await settle(page);
      assert.equal(await hidden(page, "setupSheet"), true, name);
      await page.close();
    }
  });

  test("the update card opens the update link", async () => {
    const page = await ready({}, { update: true });
    await page.click("#update");
    assert.deepEqual((await calls(page)).at(-1).args, ["update"]);
    assert.equal((await calls(page)).at(-1).method, "Open");
    await page.close();
  });
});

describe("texts and flags", () => {
  test("plural rules of left", async () => {
    const page = await ready();
    const got = await page.evaluate(() => ({
      en: [1, 2, 5, 21].map((n) => EN.left(n)),
      ru: [1, 21, 101, 2, 3, 4, 22, 104, 5, 11, 12, 14, 20, 111].map((n) => RU.left(n)),
    }));
    assert.deepEqual(got.en, ["1 day left", "2 days left", "5 days left", "21 days left"]);
    const ru = (n, w) => `Осталось ${n} ${w}`;
    assert.deepEqual(got.ru, [
      ru(1, "день"), ru(21, "день"), ru(101, "день"),
      ru(2, "дня"), ru(3, "дня"), ru(4, "дня"), ru(22, "дня"), ru(104, "дня"),
      ru(5, "дней"), ru(11, "дней"), ru(12, "дней"), ru(14, "дней"), ru(20, "дней"), ru(111, "дней"),
    ]);
    await page.close();
  });

  test("the six flags are 20 by 14 drawings and other codes give nothing", async () => {
    const page = await ready();
    const got = await page.evaluate(() => {
      const box = document.createElement("div");
      document.body.append(box);
      const out = {};
      for (const code of ["DE", "NL", "FI", "AT", "US", "RU", "XX", "de", "", "toString"]) {
        box.innerHTML = flag(code);
        const svg = box.querySelector("svg");
        out[code] = svg && {
          cls: svg.getAttribute("class"),
          box: svg.getAttribute("viewBox"),
          hidden: svg.getAttribute("aria-hidden"),
          rects: [...svg.querySelectorAll("rect")].map((r) => [r.getAttribute("fill"), Number(r.getAttribute("height") || 0)]),
        };
      }
      box.remove();
      return out;
    });
    for (const code of ["XX", "de", "", "toString"]) {
      assert.equal(got[code], null, code);
    }
    const third = 14 / 3;
    assert.deepEqual(got.DE, { cls: "flag", box: "0 0 20 14", hidden: "true", rects: [["#1c1c1c", third], ["#d32f2f", third], ["#f2c230", third]] });
    assert.deepEqual(got.RU.rects.map((r) => r[0]), ["#f4f1ea", "#2b4a8c", "#c8312c"]);
    assert.deepEqual(got.AT.rects.map((r) => r[0]), ["#c8312c", "#f4f1ea", "#c8312c"]);
    assert.deepEqual(got.NL.rects.map((r) => r[0]), ["#b5332e", "#f4f1ea", "#2b4a8c"]);
    assert.equal(got.US.rects.length, 8);
    assert.deepEqual(got.US.rects.at(-1), ["#2b4a8c", 8]);
    assert.deepEqual(got.US.rects.slice(0, 7).map((r) => r[0]), ["#b5332e", "#f4f1ea", "#b5332e", "#f4f1ea", "#b5332e", "#f4f1ea", "#b5332e"]);
    assert.deepEqual(got.FI.rects.map((r) => r[0]), ["#f4f1ea", "#2b4a8c", "#2b4a8c"]);
    await page.close();
  });
});

// The bridge scene in real Chromium, its frames driven by the fake clock.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { load, open, start } from "./harness.mjs";

const NOW = Date.parse("2026-06-15T12:00:00Z");
const RAISED = Math.PI / 6;

let env;
before(async () => {
  env = await start();
});
after(async () => {
  await env?.close();
});

async function ready(options = {}) {
  const page = await open(env, { clock: NOW, ...options });
  await load(page);
  return page;
}

// The scene's state as drawn.
function drawn(page) {
  return page.evaluate(() => {
    const q = (sel) => document.querySelector(`#scene ${sel}`);
    const all = (sel) => [...document.querySelectorAll(`#scene ${sel}`)];
    const num = (el, a) => Number(el.getAttribute(a));
    const [left, right] = all(".leaf");
    return {
      left: [num(left, "x2"), num(left, "y2")],
      right: [num(right, "x2"), num(right, "y2")],
      leafColor: left.getAttribute("stroke"),
      arch: num(q(".arch"), "stroke-dashoffset"),
      archLength: num(q(".arch"), "stroke-dasharray"),
      struts: all(".strut").map((s) => num(s, "opacity")),
      cars: all(".cars circle").length,
      water: q(".water").getAttribute("d"),
      waterColor: q(".water").getAttribute("stroke"),
      tower: q(".tower").getAttribute("stroke"),
      halo: num(q(".halo"), "opacity"),
      probe: num(q(".probe"), "opacity"),
    };
  });
}

const set = (page, mode) => page.evaluate((m) => Scene.set(m), mode);
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} is not near ${b}`);

function leafAt(theta) {
  const a = theta * RAISED;
  return [79 + 101 * Math.cos(a), 142 - 101 * Math.sin(a)];
}

describe("bridge scene", () => {
  test("elements in drawing order", async () => {
    const page = await ready();
    const order = await page.$$eval("#scene > *", (els) => els.map((e) => e.getAttribute("class") || e.tagName));
    assert.deepEqual(order, [
      "defs", "water", "reflection", "arch",
      "strut", "strut", "strut", "strut", "strut",
      "leaf", "leaf",
      "halo", "tower", "lamp", "halo", "tower", "lamp",
      "cars", "probe",
    ]);
    await page.close();
  });

  test("lowering takes 1100 ms, raising 700 ms, and the same mode does not restart", async () => {
    const page = await ready();
    let s = await drawn(page);
    const up = leafAt(1);
    near(s.left[0], up[0], 0.01, "raised tip x");
    near(s.left[1], up[1], 0.01, "raised tip y");
    near(s.right[0], 281 - 101 * Math.cos(RAISED), 0.01, "right tip x");
    near(s.arch, s.archLength, 0.01, "arch hidden while raised");

    await set(page, "on");
    await page.clock.runFor(550);
    s = await drawn(page);
    near(s.left[1], leafAt(0.5)[1], 3, "half-way at half the time (cubic ease-in-out)");
    await page.clock.runFor(400);
    s = await drawn(page);
    assert.ok(s.left[1] < 142, "not yet down at 950 ms");
    await set(page, "on");
    await page.clock.runFor(170);
    s = await drawn(page);
    assert.deepEqual([s.left, s.right], [[180, 142], [180, 142]], "down at 1100 ms, not restarted");
    assert.equal(s.arch, 0, "arch fully shown");
    assert.deepEqual(s.struts, [1, 1, 1, 1, 1]);

    await set(page, "idle");
    await page.clock.runFor(600);
    s = await drawn(page);
    assert.ok(s.left[1] > up[1] + 0.1, "still rising at 600 ms");
    await page.clock.runFor(120);
    s = await drawn(page);
    near(s.left[1], up[1], 0.01, "raised at 700 ms");

    await set(page, "on");
    await page.clock.runFor(700);
    s = await drawn(page);
    assert.ok(s.left[1] < 140, "idle to on is still lowering at 700 ms");
    await page.close();
  });

  test("while busy and down the probe dot crosses; idle hides it", async () => {
    const page = await ready();
    await set(page, "busy");
    await page.clock.runFor(1200);
    let seen = 0;
    for (let i = 0; i < 10; i++) {
      await page.clock.runFor(100);
      seen = Math.max(seen, (await drawn(page)).probe);
    }
    assert.ok(seen > 0.9, `probe dot seen at ${seen}`);
    await set(page, "idle");
    await page.clock.runFor(50);
    assert.equal((await drawn(page)).probe, 0);
    await page.close();
  });

  test("cars appear only while on, never more than six, and leave when on ends", async () => {
    // Every chance is taken, so the cap is what holds the count.
    const page = await ready({ random: 0.01 });
    await set(page, "on");
    // Frame by frame: at most one car more per frame.
    let before = 0;
    for (let i = 0; i < 60; i++) {
      await page.clock.runFor(16);
      const now = (await drawn(page)).cars;
      assert.ok(now - before <= 1, `frame ${i}: ${before} to ${now} cars`);
      before = now;
    }
    let most = 0;
    for (let i = 0; i < 40; i++) {
      await page.clock.runFor(100);
      most = Math.max(most, (await drawn(page)).cars);
    }
    assert.equal(most, 6);
    const s = await drawn(page);
    assert.equal(s.leafColor, "#9ed0b3", "the live colour has turned mint");
    assert.ok(s.halo >= 0.4, "halos glow while on");
    await set(page, "busy");
    await page.clock.runFor(20);
    assert.equal((await drawn(page)).cars, 0);
    await page.close();
  });

  test("reduced motion: jumps at once, no cars and no water line, lamps and halos still move", async () => {
    const page = await ready({ reducedMotion: "reduce", random: 0.01 });
    await set(page, "on");
    await page.clock.runFor(20);
    let s = await drawn(page);
    assert.deepEqual(s.left, [180, 142], "down at once");
    await page.clock.runFor(3000);
    s = await drawn(page);
    assert.equal(s.cars, 0);
    assert.equal(s.water, null);
    assert.ok(s.halo >= 0.4, "halos still glow");
    await set(page, "busy");
    let seen = 0;
    for (let i = 0; i < 10; i++) {
      await page.clock.runFor(100);
      seen = Math.max(seen, (await drawn(page)).probe);
    }
    assert.ok(seen > 0.9, "probe dot still moves");
    await page.close();
  });

  test("the water line moves, and a light or dark switch recolours at once and by the next frame", async () => {
    const page = await ready();
    const first = (await drawn(page)).water;
    assert.match(first, /^M-40 /);
    await page.clock.runFor(500);
    let s = await drawn(page);
    assert.notEqual(s.water, first, "the water line moves");
    assert.deepEqual([s.tower, s.waterColor, s.leafColor], ["#f3eae0", "#2e2621", "#6b5e52"]);

    // The browser reports the switch at its next rendering step; the scene listened first.
    const switched = page.evaluate(
      () => new Promise((r) => matchMedia("(prefers-color-scheme: light)").addEventListener("change", r, { once: true })),
    );
    await page.emulateMedia({ colorScheme: "light" });
    await switched;
    s = await drawn(page);
    assert.deepEqual([s.tower, s.waterColor], ["#2b211a", "#d6c8b4"], "towers and water at once");
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      "rgb(246, 239, 228)",
      "page background at once",
    );
    await page.clock.runFor(20);
    assert.equal((await drawn(page)).leafColor, "#b8a999", "leaves by the next frame");
    await page.close();
  });
});

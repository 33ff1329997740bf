// Screenshots of the four phases in both languages and both palettes at the window's size, for
// looking at by eye (written under build/, never committed), and a layout check that nothing
// of the main column overlaps or leaves the window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { load, open, root, start, View } from "./harness.mjs";

const NOW = Date.parse("2026-06-15T12:00:00Z");
const out = process.env.TOVLEN_SCREENS || join(root, "build", "ui-screens");

const phases = {
  idle: View({ access: "expired" }),
  connecting: View({ phase: "connecting", access: "active", expiresAt: "2026-07-05T09:00:00Z", country: "FI" }),
  connected: View({ phase: "connected", access: "active", expiresAt: "2026-07-05T09:00:00Z", exit: "DE", country: "DE" }),
  failed: View({ phase: "failed", access: "active", expiresAt: "2026-06-16T09:00:00Z", problem: "bridge" }),
};

let env;
before(async () => {
  env = await start();
  await mkdir(out, { recursive: true });
});
after(async () => {
  await env?.close();
});

// Boxes of the main column's parts, top to bottom, must not overlap and must fit the window.
async function checkLayout(page, name) {
  const boxes = await page.evaluate(() =>
    ["update", "term", "scene", "title", "state", "orb", "caption", "routeOpen"]
      .filter((id) => !document.getElementById(id).hidden)
      .map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        // The big button's rings (up to 17 px) are drawn outside its box.
        const ring = id === "orb" ? 17 : 0;
        return { id, top: r.top - ring, bottom: r.bottom + ring };
      }),
  );
  const height = await page.evaluate(() => window.innerHeight);
  for (let i = 1; i < boxes.length; i++) {
    assert.ok(boxes[i].top >= boxes[i - 1].bottom - 0.5, `${name}: ${boxes[i].id} overlaps ${boxes[i - 1].id}`);
  }
  assert.ok(boxes.at(-1).bottom <= height, `${name}: the route card leaves the window`);
}

test("screenshots of every phase, language and palette", async () => {
  for (const locale of ["en-US", "ru-RU"]) {
    for (const colorScheme of ["dark", "light"]) {
      for (const [phase, view] of Object.entries(phases)) {
        const page = await open(env, { clock: NOW, locale, colorScheme, seed: 7 });
        await load(page, { view });
        await page.clock.runFor(3000);
        const name = `${phase}-${locale.slice(0, 2)}-${colorScheme}`;
        await checkLayout(page, name);
        const file = join(out, `${name}.png`);
        await page.screenshot({ path: file, animations: "disabled" });
        assert.ok((await stat(file)).size > 10000, `${name}: screenshot written`);
        assert.deepEqual(page.problems, [], name);
        await page.close();
      }
    }
  }
});

test("the main column fits the window's smallest size, update card included", async () => {
  for (const locale of ["en-US", "ru-RU"]) {
    const page = await open(env, { clock: NOW, locale });
    await page.setViewportSize({ width: 380, height: 720 });
    await load(page, { view: phases.failed, update: true });
    await checkLayout(page, `380x720 ${locale}`);
    await page.close();
  }
});

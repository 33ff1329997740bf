// Shared set-up of the page tests: a small static server for ui/ on 127.0.0.1, Debian's
// Chromium driven by playwright-core, and helpers around the fake page-side runtime.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const root = normalize(join(here, "..", ".."));
const ui = join(root, "ui");
const fakeRuntime = join(here, "fake-runtime.js");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// Starts the server and the browser; close() ends both.
export async function start() {
  const server = createServer(async (req, res) => {
    if (req.url === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const path = normalize(join(ui, decodeURIComponent(new URL(req.url, "http://x").pathname)));
    if (!path.startsWith(ui + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path);
      res.writeHead(200, { "content-type": types[extname(path)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  return {
    base,
    browser,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Opens index.html in a fresh context. Options: locale, colorScheme, reducedMotion, clock (a
// start time: installs a paused fake clock, which also drives the animation frames), random (a fixed
// value for Math.random), seed (a repeatable sequence for Math.random). The page's errors and console errors are collected in page.problems.
export async function open(env, options = {}) {
  const context = await env.browser.newContext({
    locale: options.locale || "en-US",
    colorScheme: options.colorScheme || "dark",
    reducedMotion: options.reducedMotion || "no-preference",
    timezoneId: "UTC",
    viewport: { width: 420, height: 820 },
  });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => m.type() === "error" && page.problems.push(m.text()));
  if (options.clock !== undefined) {
    // Paused, so that only the test moves the page's time (timers and animation frames alike).
    await page.clock.install({ time: options.clock - 1000 });
    await page.clock.pauseAt(options.clock);
  }
  if (options.random !== undefined) {
    await page.addInitScript((v) => {
      Math.random = () => v;
    }, options.random);
  }
  if (options.seed !== undefined) {
    await page.addInitScript((seed) => {
      let x = seed >>> 0;
      Math.random = () => {
        x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
        return x / 4294967296;
      };
    }, options.seed);
  }
  await page.addInitScript({ path: fakeRuntime });
  await page.goto(env.base + "index.html");
  page.close = ((close) => async () => {
    await close.call(page);
    await context.close();
  })(page.close);
  return page;
}

export const calls = (page) => page.evaluate(() => window.__fake.calls());
export const names = async (page) => (await calls(page)).map((c) => c.method);
export const answer = (page, method, value, ok = true) =>
  page.evaluate(([m, v, k]) => window.__fake.answer(m, v, k), [method, value, ok]);
export const emit = (page, view) => page.evaluate((v) => window.__fake.emit("view", v), view);
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

export function View(fields = {}) {
  return { phase: "idle", access: "unknown", expiresAt: "", exit: "", problem: "", country: "", ...fields };
}

// Lets the page's pending promise callbacks run (timers may be paused, so no setTimeout).
export const settle = (page) =>
  page.evaluate(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

// Answers the five calls made at load and lets the page use the answers.
export async function load(page, { setup = true, platform = "linux", update = false, view = View(), version = "1.2.3" } = {}) {
  for (const [m, v] of [["Setup", setup], ["Platform", platform], ["Update", update], ["View", view], ["Version", version]]) {
    await answer(page, m, v);
  }
  await settle(page);
}

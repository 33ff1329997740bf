"use strict";
// The drawbridge over the water: raised while idle, lowered while connecting, down while
// connected. Every element is made once here; the frames only change attributes, except the
// cars, of which a frame adds at most one.

const Scene = (() => {
  const NS = "http://www.w3.org/2000/svg";
  const svg = document.getElementById("scene");

  const PIVOT_L = 79;
  const PIVOT_R = 281;
  const PIVOT_Y = 142;
  const LEAF = 101;
  const RAISED = Math.PI / 6;
  const STRUTS = [112, 146, 180, 214, 248];
  const TOWERS = [64, 296];
  const MAX_CARS = 6;

  // Read once: a later change of the preference takes effect at the next start.
  const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  let theta = 1;
  let from = 1;
  let to = 1;
  let startedAt = 0;
  let duration = 1;
  let mode = "idle";
  let tint = 0;
  const cars = [];
  const colors = { tower: "#000000", idle: "#000000", amber: "#000000", mint: "#000000", water: "#000000" };

  // Writes an attribute only when its value changes, so a still scene costs no style work.
  const last = new WeakMap();
  function put(node, name, value) {
    let seen = last.get(node);
    if (!seen) {
      seen = new Map();
      last.set(node, seen);
    }
    const text = String(value);
    if (seen.get(name) !== text) {
      seen.set(name, text);
      node.setAttribute(name, text);
    }
  }

  function make(name, attrs, parent) {
    const node = document.createElementNS(NS, name);
    for (const [k, v] of Object.entries(attrs)) {
      put(node, k, v);
    }
    parent.appendChild(node);
    return node;
  }

  // 1. the lamp glow
  const defs = make("defs", {}, svg);
  const glow = make("radialGradient", { id: "glow" }, defs);
  const glowIn = make("stop", { offset: "0", "stop-opacity": "0.6" }, glow);
  const glowOut = make("stop", { offset: "1", "stop-opacity": "0" }, glow);
  // 2. the water line, shaped by the frames
  const water = make("path", { class: "water", fill: "none", "stroke-width": "1.2" }, svg);
  // 3. the reflection
  const reflection = make(
    "line",
    {
      class: "reflection",
      x1: 110,
      y1: 190,
      x2: 250,
      y2: 190,
      "stroke-width": "1.5",
      "stroke-linecap": "round",
      "stroke-dasharray": "6 10",
      opacity: 0,
    },
    svg,
  );
  // 4. the arch, revealed through its dash offset
  const arch = make(
    "path",
    {
      class: "arch",
      d: `M${PIVOT_L} ${PIVOT_Y} Q180 86 ${PIVOT_R} ${PIVOT_Y}`,
      fill: "none",
      "stroke-width": "2.4",
      "stroke-linecap": "round",
    },
    svg,
  );
  const archLength = arch.getTotalLength();
  put(arch, "stroke-dasharray", archLength);
  put(arch, "stroke-dashoffset", archLength);
  // 5. the struts, from the deck up to the arch
  const struts = STRUTS.map((x) => {
    const t = (x - PIVOT_L) / (PIVOT_R - PIVOT_L);
    const top = (1 - t) ** 2 * 142 + 2 * (1 - t) * t * 86 + t ** 2 * 142;
    return make(
      "line",
      { class: "strut", x1: x, y1: PIVOT_Y, x2: x, y2: top, "stroke-width": "2", "stroke-linecap": "round", opacity: 0 },
      svg,
    );
  });
  // 6. the leaves
  const leafAttrs = { class: "leaf", y1: PIVOT_Y, "stroke-width": "5", "stroke-linecap": "round" };
  const leafL = make("line", { ...leafAttrs, x1: PIVOT_L }, svg);
  const leafR = make("line", { ...leafAttrs, x1: PIVOT_R }, svg);
  // 7. the towers, each with its halo and lamp
  const halos = [];
  const towers = [];
  const lamps = [];
  for (const x of TOWERS) {
    halos.push(make("circle", { class: "halo", cx: x, cy: 70, r: 20, fill: "url(#glow)", opacity: 0 }, svg));
    towers.push(
      make(
        "path",
        {
          class: "tower",
          d: `M${x - 14} 178 V106 A14 14 0 0 1 ${x + 14} 106 V178`,
          fill: "none",
          "stroke-width": "3.2",
          "stroke-linecap": "round",
        },
        svg,
      ),
    );
    lamps.push(make("circle", { class: "lamp", cx: x, cy: 78, r: 6 }, svg));
  }
  // 8. the cars
  const carGroup = make("g", { class: "cars" }, svg);
  // 9. the probe dot
  const probe = make("circle", { class: "probe", r: 3, cy: 136, cx: PIVOT_L, opacity: 0 }, svg);

  function hex(color) {
    let c = color.trim().replace(/^#/, "");
    if (c.length === 3) {
      c = [...c].map((d) => d + d).join("");
    }
    const n = /^[0-9a-fA-F]{6}$/.test(c) ? parseInt(c, 16) : 0;
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }

  function mix(a, b, t) {
    const x = hex(a);
    const y = hex(b);
    return (
      "#" +
      x
        .map((v, i) =>
          Math.round(v + (y[i] - v) * t)
            .toString(16)
            .padStart(2, "0"),
        )
        .join("")
    );
  }

  function ease(t) {
    return t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) ** 3 / 2;
  }

  function clamp01(v) {
    return Math.min(1, Math.max(0, v));
  }

  function recolor() {
    const style = getComputedStyle(document.documentElement);
    for (const name of Object.keys(colors)) {
      colors[name] = style.getPropertyValue(`--${name}`).trim() || colors[name];
    }
    for (const t of towers) {
      put(t, "stroke", colors.tower);
    }
    put(probe, "fill", colors.tower);
    put(water, "stroke", colors.water);
  }

  function set(next) {
    if (next === mode) {
      return;
    }
    mode = next;
    from = theta;
    to = next === "idle" ? 1 : 0;
    duration = reduced ? 1 : next === "idle" ? 700 : 1100;
    startedAt = performance.now();
  }

  function moveCars(live) {
    if (!reduced && mode === "on" && tint > 0.6 && cars.length < MAX_CARS && Math.random() < 0.035) {
      const rightward = Math.random() < 0.5;
      const speed = 0.9 + Math.random() * 0.6;
      const x = rightward ? PIVOT_L : PIVOT_R;
      const node = make("circle", { r: 2, cy: 136, cx: x }, carGroup);
      cars.push({ x, v: rightward ? speed : -speed, node });
    }
    for (let i = cars.length - 1; i >= 0; i--) {
      const car = cars[i];
      car.x += car.v;
      if (mode !== "on" || car.x < PIVOT_L || car.x > PIVOT_R) {
        car.node.remove();
        cars.splice(i, 1);
        continue;
      }
      put(car.node, "cx", car.x.toFixed(2));
      put(car.node, "fill", live);
    }
  }

  function frame(now) {
    theta = from + (to - from) * ease(Math.min(1, Math.max(0, (now - startedAt) / duration)));
    tint += ((mode === "on" ? 1 : 0) - tint) * 0.06;
    const live = mix(colors.amber, colors.mint, tint);

    const a = theta * RAISED;
    const dx = (LEAF * Math.cos(a)).toFixed(2);
    const tipY = (PIVOT_Y - LEAF * Math.sin(a)).toFixed(2);
    put(leafL, "x2", (PIVOT_L + Number(dx)).toFixed(2));
    put(leafR, "x2", (PIVOT_R - Number(dx)).toFixed(2));
    put(leafL, "y2", tipY);
    put(leafR, "y2", tipY);
    const leafColor = mode === "idle" && theta > 0.5 ? colors.idle : live;
    put(leafL, "stroke", leafColor);
    put(leafR, "stroke", leafColor);

    const shown = Math.max(0, 1 - 6 * theta);
    put(arch, "stroke-dashoffset", (archLength * (1 - shown)).toFixed(2));
    put(arch, "stroke", live);
    struts.forEach((s, i) => {
      put(s, "stroke", live);
      put(s, "opacity", clamp01(5 * shown - 0.6 * i).toFixed(3));
    });

    const pulse = mode === "busy" ? 0.5 + 0.5 * Math.sin(now / 180) : mode === "on" ? 1 : 0;
    const lampColor = mode === "idle" ? colors.idle : mix(colors.idle, live, pulse);
    for (const l of lamps) {
      put(l, "fill", lampColor);
    }
    put(glowIn, "stop-color", live);
    put(glowOut, "stop-color", live);
    const haloOpacity = mode === "on" ? 0.7 + 0.3 * Math.sin(now / 900) : pulse * 0.5;
    for (const h of halos) {
      put(h, "opacity", haloOpacity.toFixed(3));
    }

    if (!reduced) {
      const points = [];
      for (let x = -40; x <= 400; x += 10) {
        points.push(`${x} ${(183 + 1.6 * Math.sin(x / 22 + now / 900)).toFixed(2)}`);
      }
      put(water, "d", "M" + points.join(" L"));
    }

    put(reflection, "opacity", (tint * 0.5).toFixed(3));
    put(reflection, "stroke", live);
    put(reflection, "stroke-dashoffset", (-now / 60).toFixed(2));

    if (mode === "busy" && theta < 0.05) {
      const p = (now / 1000) % 1;
      put(probe, "cx", (PIVOT_L + 202 * p).toFixed(2));
      put(probe, "opacity", Math.sin(Math.PI * p).toFixed(3));
    } else {
      put(probe, "opacity", 0);
    }

    moveCars(live);
    window.requestAnimationFrame(frame);
  }

  recolor();
  window.matchMedia("(prefers-color-scheme: light)").addEventListener("change", recolor);
  frame(performance.now());

  return { set, recolor };
})();

// A stand-in for the window shell's page-side runtime. It defines the same two globals as the
// shell, records every call and leaves each one pending until the test settles it, so answers
// can be given in any order. Arguments and results pass through JSON as they do in the shell.
(() => {
  const methods = ["View", "Version", "Refresh", "Connect", "Disconnect", "Choose", "Redeem",
    "Platform", "Setup", "Agree", "Update", "Open", "Telegram"];
  const calls = [];
  const listeners = new Map();
  const wire = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const api = {};
  for (const method of methods) {
    api[method] = (...args) =>
      new Promise((resolve, reject) => {
        const listening = (listeners.get("view") || new Set()).size;
        calls.push({ method, args: wire(args), listening, settled: false, resolve, reject });
      });
  }

  window.api = api;
  window.tovlen = {
    on(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
  };

  window.__fake = {
    // The calls so far: method, arguments, how many "view" listeners there were, settled yet.
    calls: () => calls.map(({ method, args, listening, settled }) => ({ method, args, listening, settled })),
    // Settles the oldest pending call of `method`; false when there is none.
    answer(method, value, ok = true) {
      const call = calls.find((c) => c.method === method && !c.settled);
      if (!call) return false;
      call.settled = true;
      if (ok) call.resolve(wire(value));
      else call.reject(new Error(String(value)));
      return true;
    },
    emit(name, arg) {
      for (const callback of listeners.get(name) || []) callback(wire(arg));
    },
    listeners: (name) => (listeners.get(name) || new Set()).size,
  };
})();

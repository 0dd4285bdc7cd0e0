// Stand-in for the shell's engine bridge, injected into the page before its script runs.
// The test steers it through window.__fake (permission answer, failures) and reads calls back.
// When window.__TRELLICAST_CATALOG__ (bridge/catalog.json) is present, every call is checked
// against it: a name or argument the catalog does not have fails like a real shell would.
(() => {
  const kv = new Map();
  const listeners = new Map();
  const catalog = window.__TRELLICAST_CATALOG__ || null;

  // Why `args` does not fit the catalog's argument spec, or null when it does.
  function argsProblem(spec, args, path) {
    if (typeof spec === "string") {
      const allowed = catalog.types[spec];
      if (Array.isArray(allowed) && !allowed.includes(args)) return `${path} must be one of ${allowed.join(", ")}`;
      return null;
    }
    if (!args || typeof args !== "object") return `${path} must be an object`;
    const names = new Set();
    for (const [key, sub] of Object.entries(spec)) {
      const optional = key.endsWith("?");
      const name = optional ? key.slice(0, -1) : key;
      names.add(name);
      if (!(name in args)) {
        if (optional) continue;
        return `missing ${path}.${name}`;
      }
      const p = argsProblem(sub, args[name], `${path}.${name}`);
      if (p) return p;
    }
    for (const name of Object.keys(args)) if (!names.has(name)) return `unknown ${path}.${name}`;
    return null;
  }

  const fake = {
    calls: [],
    permission: false,
    grantOnRequest: true,
    startDelayMs: 150,
    failStart: null,
    version: "0.2.7",
    emit(name, payload) {
      if (catalog && !(name in catalog.events)) throw new Error(`event ${name} is not in the catalog`);
      for (const h of Array.from(listeners.get(name) || [])) h(payload);
    },
    // Why a call of `name` with `args` would not reach a real command, or null.
    callProblem(name, args) {
      if (!catalog) return null;
      const spec = catalog.commands[name];
      if (!spec) return `command ${name} is not in the catalog`;
      return argsProblem(spec.args, args, name);
    },
  };
  window.__fake = fake;
  const commands = {
    kv_get: ({ key }) => (kv.has(key) ? kv.get(key) : null),
    kv_set: ({ key, value }) => {
      kv.set(key, value);
      return null;
    },
    kv_remove: ({ key }) => {
      kv.delete(key);
      return null;
    },
    set_tray_streaming: () => null,
    check_screen_permission: () => fake.permission,
    request_screen_permission: () => {
      // The OS prompt answers later; the page notices through its re-checks.
      if (fake.grantOnRequest) setTimeout(() => (fake.permission = true), 100);
      return fake.permission;
    },
    open_screen_recording_settings: () => null,
    start_stream: () =>
      new Promise((resolve, reject) =>
        setTimeout(() => (fake.failStart ? reject(fake.failStart) : resolve(null)), fake.startDelayMs),
      ),
    stop_stream: () => null,
    "app:version": () => {
      if (fake.version === null) throw "version unavailable";
      return fake.version;
    },
    "opener:open_url": () => null,
    "updater:check": () => null,
    "updater:install": () => null,
    "process:restart": () => null,
  };
  fake.commandNames = Object.keys(commands);
  window.__TRELLICAST_BRIDGE__ = {
    async invoke(name, args = {}) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const problem = fake.callProblem(name, args);
      if (problem) throw problem;
      const cmd = commands[name];
      if (!cmd) throw `unknown command ${name}`;
      return await cmd(args);
    },
    async listen(event, handler) {
      if (catalog && !(event in catalog.events)) throw `event ${event} is not in the catalog`;
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
})();

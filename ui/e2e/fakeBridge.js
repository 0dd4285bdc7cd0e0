// Stand-in for the shell's engine bridge, injected into the page before its script runs.
// The test steers it through window.__fake (permission answer, failures) and reads calls back.
(() => {
  const kv = new Map();
  const listeners = new Map();
  const fake = {
    calls: [],
    permission: false,
    grantOnRequest: true,
    startDelayMs: 150,
    failStart: null,
    emit(name, payload) {
      for (const h of Array.from(listeners.get(name) || [])) h(payload);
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
    "opener:open_url": () => null,
    "app:version": () => "0.2.7",
  };
  window.__TRELLICAST_BRIDGE__ = {
    async invoke(name, args = {}) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const cmd = commands[name];
      if (!cmd) throw `unknown command ${name}`;
      return await cmd(args);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
})();

// The bridge between the page and the shell, put into the top frame before the page's own
// scripts. It is the page's only way to the back end.
//
// window.orvel (frozen, not replaceable):
//   invoke(cmd, args?) -> Promise
//     Posts {"cmd": cmd, "args": args ?? {}} as JSON to ipc://localhost/. Resolves with the
//     reply's JSON value (null for a command that returns nothing); rejects with one string, the
//     error's whole context chain, outermost first ("Command nope not found" for an unknown name).
//   listen(event, handler) -> unlisten()
//     handler(payload) for every event of that name sent to the window: the back end's "queue",
//     "recording", "microphone", "download", "update", and the shell's own below. The returned
//     function ends this subscription.
//   assetUrl(path) -> string
//     "asset://localhost/" + the percent-encoded absolute path: the URL of a file lying directly
//     in the data directory's audio folder, for an <audio> element (byte ranges work).
//
// Shell commands, invoked like the back end's:
//   shell:version                       -> "0.2.0", the application's version
//   shell:name                          -> "Orvel"
//   shell:set_theme {theme}             -> null; theme "light", "dark", or null to follow the desktop
//   shell:start_drag                    -> null; moves the window with the pointer of the last press
//   shell:toggle_maximize               -> null
//   shell:request_attention             -> null; marks the window as wanting the user until focused
//
// Shell events:
//   shell:drag  {type: "enter", paths: [absolute paths]} | {type: "over"} |
//                    {type: "drop", paths: [...]} | {type: "leave"}
//     Files dragged over the window from outside; other drags stay the page's own.
//
// Window-drag regions: pressing the primary button on an element with the attribute
// data-drag-region, or inside one, moves the window, and a double click there toggles maximised;
// buttons, links, form fields and anything marked data-no-drag inside a region are left alone.
(() => {
  'use strict';
  if (window.orvel) return;

  const listeners = new Map();

  async function invoke(cmd, args) {
    let response;
    let text;
    try {
      response = await fetch('ipc://localhost/', {
        method: 'POST',
        body: JSON.stringify({ cmd: String(cmd), args: args ?? {} }),
      });
      text = await response.text();
    } catch (error) {
      throw String(error);
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw text;
    }
    if (!response.ok) throw typeof value === 'string' ? value : JSON.stringify(value);
    return value;
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    if (!listeners.has(event)) listeners.set(event, new Set());
    // A wrapper of its own, so that one handler listening twice is ended one at a time.
    const entry = (payload) => handler(payload);
    listeners.get(event).add(entry);
    return () => {
      listeners.get(event)?.delete(entry);
    };
  }

  function emit(event, payload) {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function assetUrl(path) {
    return 'asset://localhost/' + encodeURIComponent(path);
  }

  Object.defineProperty(window, 'orvel', {
    value: Object.freeze({ invoke, listen, assetUrl, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  const leftAlone = 'button, a, input, textarea, select, option, label, [contenteditable], [role="button"], [data-no-drag]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-drag-region]');
    if (!region) return;
    const other = event.target.closest(leftAlone);
    if (other && region.contains(other)) return;
    event.preventDefault();
    invoke(event.detail === 2 ? 'shell:toggle_maximize' : 'shell:start_drag').catch(() => {});
  }, true);
})();

import { onScopeDispose } from "vue";
import { listen } from "./api";
import type { EventName, Events } from "./types";

// Subscribes for the lifetime of the current scope; resolves to true once the
// subscription stands, or to false when the scope ended first.
export function subscribe<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<boolean> {
  let unlisten: (() => void) | undefined;
  let disposed = false;
  onScopeDispose(() => {
    disposed = true;
    unlisten?.();
  });
  return listen(event, handler).then((stop) => {
    if (disposed) stop();
    else unlisten = stop;
    return !disposed;
  });
}

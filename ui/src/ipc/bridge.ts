// The channel to the native side: the shell injects `window.orvel` into the page.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    orvel?: Bridge;
  }
}

const absent: Bridge = {
  invoke: () => Promise.reject("нет связи с программой"),
  listen: () => () => {},
  assetUrl: (path) => path,
};

let chosen: Bridge | undefined;

export function bridge(): Bridge {
  return chosen ?? window.orvel ?? absent;
}

// Tests and the fake build put their own channel in place of the shell's.
export function useBridge(next: Bridge | undefined): void {
  chosen = next;
}

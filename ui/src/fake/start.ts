// The page outside the application: an in-memory back end that a browser test can set up
// before the page starts (window.__fakeSetup) and drive afterwards (window.__fake).
import { FakeBackend } from "./backend";

declare global {
  interface Window {
    __fake?: FakeBackend;
    __fakeSetup?: (fake: FakeBackend) => void;
  }
}

export function startFake(): FakeBackend {
  const fake = new FakeBackend();
  window.__fakeSetup?.(fake);
  window.__fake = fake;
  return fake;
}

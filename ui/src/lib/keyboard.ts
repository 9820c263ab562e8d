// The window's shortcuts, in the order they are tested. A matched shortcut always cancels
// the key's default action, even when it does nothing in the current state.
import { matchesShortcut } from "./shortcuts";

export interface ShortcutActions {
  ready(): boolean;
  calls(): boolean;
  active(): boolean;
  pick(): void;
  record(call: boolean): void;
  stop(): void;
  search(): void;
  toggleSidebar(): void;
  settings(): void;
}

export function shortcutHandler(actions: ShortcutActions): (event: KeyboardEvent) => void {
  const record = (event: KeyboardEvent, call: boolean) => {
    if (event.repeat) return;
    if (actions.active()) actions.stop();
    else if (actions.ready()) actions.record(call);
  };
  const table: [string, boolean, (event: KeyboardEvent) => void][] = [
    ["KeyO", false, () => actions.ready() && actions.pick()],
    ["KeyR", false, (event) => record(event, false)],
    ["KeyR", true, (event) => actions.calls() && record(event, true)],
    ["KeyF", false, () => actions.search()],
    ["KeyB", false, () => actions.toggleSidebar()],
    ["Comma", false, () => actions.settings()],
  ];
  return (event) => {
    const row = table.find(([code, shift]) => matchesShortcut(event, code, shift));
    if (!row) return;
    event.preventDefault();
    row[2](event);
  };
}

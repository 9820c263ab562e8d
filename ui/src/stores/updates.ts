// Whether a newer version exists, its download and installation, and the automatic checks.
import { onScopeDispose, readonly, ref, shallowRef } from "vue";
import { api } from "../ipc/api";
import { subscribe } from "../ipc/events";
import type { Available } from "../ipc/types";
import { readPreference, writePreference } from "../lib/preferences";
import { useToast } from "./toast";

export type Stage = "idle" | "checking" | "loading" | "waiting";

export const firstCheckMs = 4000;
export const checkEveryMs = 6 * 3600 * 1000;

export function useUpdates() {
  const { attempt, show } = useToast();
  const release = shallowRef<Available | null>(null);
  const stage = ref<Stage>("idle");
  const progress = ref(0);
  const automatic = ref(readPreference("updates", ["on", "off"], "on") !== "off");

  // A quiet check says nothing when it fails or finds nothing; a manual one says both.
  async function check(quiet = false): Promise<void> {
    if (stage.value !== "idle") return;
    stage.value = "checking";
    let reply: Available | null | undefined;
    if (quiet) reply = await api.checkUpdate().catch(() => undefined);
    else reply = await attempt(() => api.checkUpdate());
    stage.value = "idle";
    if (reply === undefined) return;
    release.value = reply;
    if (reply === null && !quiet) show("Установлена последняя версия");
  }

  async function install(): Promise<void> {
    if (stage.value === "loading") return;
    stage.value = "loading";
    progress.value = 0;
    const done = await attempt(() => api.installUpdate());
    // True: the application exits and comes back as the new version.
    if (done === false) stage.value = "waiting";
    else if (done === undefined) stage.value = "idle";
  }

  function setAutomatic(on: boolean): void {
    automatic.value = on;
    writePreference("updates", on ? "on" : "off");
    if (on) void check(true);
  }

  const tick = () => {
    if (automatic.value) void check(true);
  };
  const first = setTimeout(tick, firstCheckMs);
  const every = setInterval(tick, checkEveryMs);
  onScopeDispose(() => {
    clearTimeout(first);
    clearInterval(every);
  });
  void subscribe("update", (value) => (progress.value = value));

  return {
    release: readonly(release),
    stage: readonly(stage),
    progress: readonly(progress),
    automatic: readonly(automatic),
    check,
    install,
    setAutomatic,
  };
}

export type Updates = ReturnType<typeof useUpdates>;

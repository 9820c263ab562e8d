import { afterEach, describe, expect, it, vi } from "vitest";
import { effectScope, nextTick } from "vue";
import { FakeBackend, modelSizes } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import * as clicks from "../src/stores/clicks";
import { useLibrary } from "../src/stores/library";
import { useModels } from "../src/stores/models";
import { useRecorder } from "../src/stores/recorder";
import { useToast } from "../src/stores/toast";

const settle = () => new Promise((r) => setTimeout(r, 0));

function setUp(prepare: (fake: FakeBackend) => void = () => {}) {
  const fake = new FakeBackend();
  prepare(fake);
  useBridge(fake);
  const scope = effectScope();
  return { fake, scope };
}

afterEach(() => {
  useBridge(undefined);
  useToast().hide();
  localStorage.clear();
});

describe("library store", () => {
  it("lists only once the queue subscription stands, selects the newest, and ends the subscription with its scope", async () => {
    const { fake, scope } = setUp((f) => f.seed([{ id: 1, title: "a" }, { id: 2, title: "b" }]));
    const library = scope.run(useLibrary)!;
    expect(fake.calls).toEqual([]);
    await settle();
    expect(fake.called("list")).toHaveLength(1);
    expect(fake.listeners("queue")).toBe(1);
    expect(library.selectedId.value).toBe(2);
    await settle();
    expect(library.transcript.value?.id).toBe(2);
    scope.stop();
    expect(fake.listeners("queue")).toBe(0);
  });

  it("shows a records-folder failure as an error toast", async () => {
    const { fake, scope } = setUp();
    scope.run(useLibrary);
    await settle();
    fake.emit("queue", { type: "notSaved", error: "папка: нет места" });
    expect(useToast().toast.value).toEqual({
      text: "Запись осталась в программе, но файлы не сохранились: папка: нет места",
      error: true,
    });
    scope.stop();
  });
});

describe("models store", () => {
  it("moves a stored choice whose model is missing to the installed one", async () => {
    localStorage.setItem("model", "multi");
    const { scope } = setUp((f) => f.installed.delete("multi"));
    const models = scope.run(useModels)!;
    expect(models.ready.value).toBe(false);
    await settle();
    expect(models.states.value).toEqual([
      { id: "multi", missing: modelSizes.multi },
      { id: "v4", missing: 0 },
    ]);
    expect(models.model.value).toBe("v4");
    expect(models.ready.value).toBe(true);
    await nextTick();
    expect(localStorage.getItem("model")).toBe("v4");
    scope.stop();
  });

  it("reads junk in storage as the multilingual model", async () => {
    localStorage.setItem("model", "v5");
    const { scope } = setUp();
    expect(scope.run(useModels)!.model.value).toBe("multi");
    scope.stop();
  });
});

describe("recorder store", () => {
  it("mutes the clicks for exactly as long as a recording is active", async () => {
    const mute = vi.spyOn(clicks, "muteClicks");
    const { fake, scope } = setUp();
    const recorder = scope.run(useRecorder)!;
    await settle();
    const id = await recorder.start("multi", false);
    expect(id).toBe(1);
    expect(mute.mock.calls).toEqual([[true]]);
    expect(fake.called("start_recording")[0]).toMatchObject({ model: "multi", microphone: null, call: false });
    fake.emit("recording", { type: "stopped", id: 1, error: null });
    expect(recorder.active.value).toBe(false);
    expect(mute.mock.calls).toEqual([[true], [false]]);
    scope.stop();
  });

  it("asks for no recording when the microphone is refused", async () => {
    const { fake, scope } = setUp((f) => (f.microphoneAllowed = false));
    const recorder = scope.run(useRecorder)!;
    expect(await recorder.start("multi", false)).toBeUndefined();
    expect(recorder.denied.value).toBe("microphone");
    expect(fake.called("start_recording")).toEqual([]);
    scope.stop();
  });
});

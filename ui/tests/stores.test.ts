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
  it("selects the newest item, the newest remaining one after a removal, and nothing when empty", async () => {
    const { fake, scope } = setUp((f) => f.seed([1, 2, 3].map((id) => ({ id, title: `№${id}` }))));
    const library = scope.run(useLibrary)!;
    await settle();
    expect(library.items.value.map((i) => i.id)).toEqual([3, 2, 1]);
    expect(library.selected.value?.id).toBe(3);
    await fake.invoke("remove", { id: 3 });
    await settle();
    expect(library.selected.value?.id).toBe(2);
    library.select(1);
    await fake.invoke("remove", { id: 1 });
    await settle();
    expect(library.selected.value?.id).toBe(2);
    await fake.invoke("remove", { id: 2 });
    await settle();
    expect([library.loaded.value, library.selected.value, library.transcript.value]).toEqual([true, null, null]);
    scope.stop();
  });

  it("reloads the transcript with the list only for a change of the selected item", async () => {
    const { fake, scope } = setUp((f) => f.seed([{ id: 1, title: "a" }, { id: 2, title: "b" }]));
    scope.run(useLibrary);
    await settle();
    fake.calls.length = 0;
    fake.emit("queue", { type: "changed", id: 1 });
    await settle();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["list"]);
    fake.calls.length = 0;
    fake.emit("queue", { type: "changed", id: 2 });
    // Both requests leave before either answers.
    expect(fake.calls.map((c) => c.cmd)).toEqual(["list", "get"]);
    scope.stop();
  });

  it("moves only the progress of a running item and asks nothing", async () => {
    const { fake, scope } = setUp((f) => f.seed([{ id: 1, title: "a", status: "running" }, { id: 2, title: "b" }]));
    const library = scope.run(useLibrary)!;
    await settle();
    const before = library.items.value;
    fake.calls.length = 0;
    fake.emit("queue", { type: "progress", id: 1, value: 0.42 });
    fake.emit("queue", { type: "progress", id: 7, value: 0.5 });
    await settle();
    expect(fake.calls).toEqual([]);
    expect(library.items.value.map((i) => i.progress)).toEqual([0, 0.42]);
    expect(library.items.value[0]).toBe(before[0]);
    scope.stop();
  });

  it("drops a transcript that arrives after the selection moved on, and keeps it when a reload fails", async () => {
    const { fake, scope } = setUp((f) => f.seed([{ id: 1, title: "a" }, { id: 2, title: "b" }, { id: 3, title: "c" }]));
    const library = scope.run(useLibrary)!;
    await settle();
    await settle();
    fake.latency = ({ cmd, args }) => (cmd === "get" && args.id === 1 ? 30 : 0);
    library.select(1);
    await nextTick();
    library.select(2);
    await new Promise((r) => setTimeout(r, 50));
    expect(fake.called("get").slice(-2)).toEqual([{ id: 1 }, { id: 2 }]);
    expect(library.transcript.value?.id).toBe(2);
    fake.failing.set("get", "база недоступна");
    await library.refreshTranscript();
    expect(library.transcript.value?.id).toBe(2);
    expect(useToast().toast.value?.text).toBe("база недоступна");
    scope.stop();
  });

  it("keeps the list it has when a reload fails", async () => {
    const { fake, scope } = setUp((f) => f.seed([{ id: 1, title: "a" }]));
    fake.failing.set("list", "база недоступна");
    const library = scope.run(useLibrary)!;
    await settle();
    expect([library.loaded.value, library.items.value]).toEqual([false, []]);
    fake.failing.clear();
    await library.refreshList();
    fake.failing.set("list", "база недоступна");
    await library.refreshList();
    expect([library.loaded.value, library.items.value.length]).toEqual([true, 1]);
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

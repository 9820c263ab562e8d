import { afterEach, describe, expect, it, vi } from "vitest";
import { effectScope, nextTick } from "vue";
import { FakeBackend, modelSizes } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import * as clicks from "../src/stores/clicks";
import { useLibrary } from "../src/stores/library";
import { useMicrophones } from "../src/stores/microphones";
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

  it.each([
    ["the microphone", false, "microphoneAllowed", "microphone"],
    ["the microphone, for a call", true, "microphoneAllowed", "microphone"],
    ["the computer's sound, for a call", true, "computerAllowed", "computer"],
  ] as const)("asks for no recording when %s is refused", async (_, call, refused, denied) => {
    const { fake, scope } = setUp((f) => (f[refused] = false));
    const recorder = scope.run(useRecorder)!;
    expect(await recorder.start("multi", call)).toBeUndefined();
    expect(recorder.denied.value).toBe(denied);
    expect(fake.called("start_recording")).toEqual([]);
    expect(recorder.busy.value).toBe(false);
    scope.stop();
  });

  it("records from the system default when the chosen microphone is unplugged, and a failed permission question is no refusal", async () => {
    const { fake, scope } = setUp((f) => f.failing.set("microphone_allowed", "нет ответа"));
    useMicrophones().choose("gone");
    const recorder = scope.run(useRecorder)!;
    expect(await recorder.start("v4", false)).toBe(1);
    expect(fake.called("start_recording")[0]).toMatchObject({ model: "v4", microphone: null });
    expect(useToast().toast.value?.text).toBe("Выбранный микрофон не подключён, запись идёт с системного");
    expect(useMicrophones().selected.value).toBe("gone");
    useMicrophones().choose(null);
    scope.stop();
  });

  it("follows only its own recording: others' updates are ignored, text adds committed phrases and replaces the draft", async () => {
    const { fake, scope } = setUp();
    const recorder = scope.run(useRecorder)!;
    await settle();
    await recorder.start("multi", false);
    fake.tick({ elapsedMs: 1000 });
    fake.emit("recording", { type: "state", ...fake.session!.state, id: 9, elapsedMs: 99_000 });
    fake.emit("recording", { type: "text", id: 9, phrases: [{ id: 90, start: 0, end: 1, speaker: null, text: "чужое" }], draft: [] });
    expect(recorder.state.value?.elapsedMs).toBe(1000);
    expect(recorder.phrases.value).toEqual([]);
    const phrase = (id: number, text: string) => ({ id, start: id * 1000, end: id * 1000 + 900, speaker: 0, text });
    const draft = (text: string) => [{ start: 9000, end: 9500, speaker: 0, text }];
    fake.hear([phrase(1, "Раз.")], draft("два"));
    fake.hear([phrase(2, "Два.")], draft("три"));
    fake.hear([], []);
    expect(recorder.phrases.value.map((p) => p.text)).toEqual(["Раз.", "Два."]);
    expect(recorder.draft.value).toEqual([]);
    fake.emit("recording", { type: "stopped", id: 9, error: null });
    expect(recorder.id.value).toBe(1);
    scope.stop();
  });

  it("tells a recording stopped with an error and a lost microphone, and stays idle or active after failed commands", async () => {
    const { fake, scope } = setUp((f) => f.failing.set("start_recording", "запись в /data/audio/1.wav: нет места"));
    const recorder = scope.run(useRecorder)!;
    await settle();
    expect(await recorder.start("multi", false)).toBeUndefined();
    expect([recorder.active.value, recorder.busy.value, useToast().toast.value?.text]).toEqual([false, false, "запись в /data/audio/1.wav: нет места"]);
    fake.failing.clear();
    const id = (await recorder.start("multi", false))!;
    fake.failing.set("stop_recording", "не удалось сохранить");
    await recorder.stop();
    expect([recorder.id.value, recorder.busy.value]).toEqual([id, false]);
    const lists = fake.called("microphones").length;
    fake.lose(null);
    expect(useToast().toast.value).toMatchObject({ text: "Микрофон отключился, запись идёт с «Встроенный микрофон»", error: true });
    await settle();
    expect(fake.called("microphones")).toHaveLength(lists + 1);
    fake.emit("recording", { type: "stopped", id, error: "запись остановлена: 12 часов — предел для одного файла" });
    expect(recorder.active.value).toBe(false);
    expect(useToast().toast.value).toMatchObject({ text: "запись остановлена: 12 часов — предел для одного файла", error: true });
    scope.stop();
  });

  it("stores a microphone choice only when the switch succeeds", async () => {
    const { fake, scope } = setUp((f) => f.mics.items.push({ id: "usb", name: "USB" }));
    const recorder = scope.run(useRecorder)!;
    await settle();
    await recorder.start("multi", false);
    await recorder.switchMicrophone("usb");
    expect([useMicrophones().selected.value, localStorage.getItem("microphone")]).toEqual(["usb", "usb"]);
    fake.failing.set("switch_microphone", "выбранный микрофон не подключён");
    await recorder.switchMicrophone("builtin");
    expect(useMicrophones().selected.value).toBe("usb");
    await recorder.switchMicrophone(null);
    useMicrophones().choose(null);
    scope.stop();
  });

  it("takes up a recording still running after a reload, with the phrases stored so far", async () => {
    const { scope } = setUp(async (f) => {
      await f.invoke("start_recording", { title: "Запись", model: "multi", microphone: null, call: false });
      f.hear([{ id: 5, start: 0, end: 800, speaker: null, text: "Уже сказано." }]);
    });
    await settle();
    const recorder = scope.run(useRecorder)!;
    await settle();
    await settle();
    expect([recorder.id.value, recorder.phrases.value.map((p) => p.text), recorder.state.value]).toEqual([1, ["Уже сказано."], null]);
    scope.stop();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp, effectScope, h, nextTick, reactive, type Component } from "vue";
import { FakeBackend, modelSizes } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import type { ModelId, ModelState } from "../src/ipc/types";
import MicrophoneSelect from "../src/components/MicrophoneSelect.vue";
import { noticeFor } from "../src/lib/notice";
import { useMicrophones } from "../src/stores/microphones";
import { useModels } from "../src/stores/models";
import { useToast } from "../src/stores/toast";
import { checkEveryMs, firstCheckMs, useUpdates, type Stage } from "../src/stores/updates";
import AboutSection from "../src/views/settings/AboutSection.vue";
import FolderSettings from "../src/views/settings/FolderSettings.vue";
import MicrophoneSettings from "../src/views/settings/MicrophoneSettings.vue";
import ModelPicker from "../src/views/settings/ModelPicker.vue";
import UpdateDialog from "../src/views/settings/UpdateDialog.vue";

const settle = async (rounds = 4) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};

let fake: FakeBackend;
let unmount: (() => void) | undefined;

beforeEach(() => {
  fake = new FakeBackend();
  useBridge(fake);
});

afterEach(() => {
  unmount?.();
  unmount = undefined;
  vi.useRealTimers();
  useBridge(undefined);
  useToast().hide();
  localStorage.clear();
});

function mount(component: Component, props: Record<string, unknown> = {}): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  const app = createApp({ render: () => h(component, props) });
  app.mount(host);
  unmount = () => {
    app.unmount();
    host.remove();
  };
  return host;
}

const text = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, " ").trim();
const buttons = (root: HTMLElement) => [...root.querySelectorAll("button")].map(text);
const toast = () => useToast().toast.value;

function states(installed: (ModelId | "diariser")[]): ModelState[] {
  fake.installed = new Set(installed);
  return ["multi", "v4"].map((id) => ({
    id: id as ModelId,
    missing:
      (installed.includes(id as ModelId) ? 0 : modelSizes[id as ModelId]) +
      (installed.includes("diariser") ? 0 : modelSizes.diariser),
  }));
}

describe("model picker", () => {
  it.each([
    ["nothing installed, multi chosen", [], "multi", "Скачать 936 МБ"],
    ["nothing installed, v4 chosen", [], "v4", "Скачать 364 МБ"],
    ["v4 installed, multi chosen", ["v4", "diariser"], "multi", "Скачать 828 МБ"],
    ["multi installed, v4 chosen", ["multi", "diariser"], "v4", "Скачать 255 МБ"],
    ["the chosen one installed", ["multi", "diariser"], "multi", null],
  ] as const)("%s: %s", (_, installed, selected, button) => {
    const root = mount(ModelPicker, { states: states([...installed]), selected, downloading: null, progress: 0 });
    expect(buttons(root)).toEqual(button ? [button] : []);
    const option = root.querySelector(`input[value=${selected}]`)!.closest(".option")!;
    if (button) expect(text(option.querySelector("button"))).toBe(button);
  });

  it("shows the running download under its model, floored, and locks every choice", () => {
    const props = reactive({ states: states([]), selected: "multi", downloading: "v4", progress: 0.999 });
    const root = mount(ModelPicker, props);
    const bar = root.querySelector("[role=progressbar]")!;
    expect(bar.getAttribute("aria-label")).toBe("Загрузка модели");
    expect(bar.getAttribute("aria-valuenow")).toBe("99");
    expect(bar.querySelectorAll("span")).toHaveLength(30);
    expect(bar.closest(".option")!.querySelector("input")!.value).toBe("v4");
    expect(text(root.querySelector(".percent"))).toBe("99%");
    expect(buttons(root)).toEqual(["Скачать 936 МБ", "Остановить"]);
    expect([...root.querySelectorAll("input")].every((i) => i.disabled)).toBe(true);
    expect(root.querySelector<HTMLButtonElement>(".primary")!.disabled).toBe(true);
  });
});

describe("models store downloads", () => {
  it("a finished download chooses its model; a stopped one keeps the choice and resumes where it stopped", async () => {
    fake.installed.clear();
    const scope = effectScope();
    const models = scope.run(useModels)!;
    await settle();
    expect([models.ready.value, models.installed.value, models.model.value]).toEqual([false, false, "multi"]);

    let release: () => void = () => {};
    fake.gate = () => new Promise<void>((r) => (release = r));
    const first = models.download("v4");
    expect([models.downloading.value, models.progress.value]).toEqual(["v4", 0]);
    await settle();
    release();
    await settle();
    expect(models.progress.value).toBe(0.25);
    await models.stop();
    release();
    await first;
    expect([models.downloading.value, models.model.value]).toEqual([null, "multi"]);
    expect(models.states.value![1].missing).toBe(modelSizes.v4 + modelSizes.diariser);

    fake.gate = null;
    const seen: number[] = [];
    fake.listen("download", (v) => seen.push(v as number));
    await models.download("v4");
    expect(seen[0]).toBe(0.25);
    expect([models.model.value, models.ready.value, models.downloading.value]).toEqual(["v4", true, null]);
    await nextTick();
    expect(localStorage.getItem("model")).toBe("v4");
    scope.stop();
    expect(fake.listeners("download")).toBe(1);
  });

  it("a failed download shows the back end's text, keeps the choice and asks the states again", async () => {
    fake.installed.clear();
    const scope = effectScope();
    const models = scope.run(useModels)!;
    await settle();
    fake.failing.set("download_model", "связь прервалась, загрузку можно продолжить");
    await models.download("v4");
    expect(toast()).toEqual({ text: "связь прервалась, загрузку можно продолжить", error: true });
    expect([models.model.value, models.downloading.value]).toEqual(["multi", null]);
    expect(fake.called("models")).toHaveLength(2);
    scope.stop();
  });

  it("a failed first answer leaves the states unknown; with both models missing nothing is moved", async () => {
    localStorage.setItem("model", "v4");
    fake.installed.clear();
    fake.failing.set("models", "база недоступна");
    const scope = effectScope();
    const models = scope.run(useModels)!;
    await settle();
    expect(models.states.value).toBeNull();
    expect(toast()?.text).toBe("база недоступна");
    fake.failing.clear();
    await models.refresh();
    expect([models.model.value, models.ready.value, models.installed.value]).toEqual(["v4", false, false]);
    scope.stop();
  });
});

describe("updates store", () => {
  function start() {
    const scope = effectScope();
    return { scope, updates: scope.run(useUpdates)! };
  }

  it("checks quietly 4 s after start and then every 6 hours, and never while switched off", async () => {
    vi.useFakeTimers();
    fake.release = { version: "1.2.0", notes: null };
    const { scope, updates } = start();
    await vi.advanceTimersByTimeAsync(firstCheckMs - 1);
    expect(fake.called("check_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.called("check_update")).toHaveLength(1);
    expect(updates.release.value).toEqual({ version: "1.2.0", notes: null });
    await vi.advanceTimersByTimeAsync(checkEveryMs);
    expect(fake.called("check_update")).toHaveLength(2);
    updates.setAutomatic(false);
    expect(localStorage.getItem("updates")).toBe("off");
    await vi.advanceTimersByTimeAsync(3 * checkEveryMs);
    expect(fake.called("check_update")).toHaveLength(2);
    scope.stop();

    const off = start();
    await vi.advanceTimersByTimeAsync(2 * checkEveryMs);
    expect(fake.called("check_update")).toHaveLength(2);
    expect(off.updates.automatic.value).toBe(false);
    off.updates.setAutomatic(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.called("check_update")).toHaveLength(3);
    off.scope.stop();
    await vi.advanceTimersByTimeAsync(2 * checkEveryMs);
    expect(fake.called("check_update")).toHaveLength(3);
  });

  it("a manual check says so when nothing is new and shows failures; a quiet one says nothing", async () => {
    const { scope, updates } = start();
    await updates.check(true);
    expect(toast()).toBeNull();
    await updates.check();
    expect(toast()).toEqual({ text: "Установлена последняя версия", error: false });
    useToast().hide();
    fake.release = { version: "1.2.0", notes: "" };
    await updates.check(true);
    fake.failing.set("check_update", "не удалось проверить обновления: сервер недоступен");
    await updates.check(true);
    expect([toast(), updates.release.value?.version, updates.stage.value]).toEqual([null, "1.2.0", "idle"]);
    await updates.check();
    expect(toast()).toEqual({ text: "не удалось проверить обновления: сервер недоступен", error: true });
    expect(updates.release.value?.version).toBe("1.2.0");
    // Two presses before the answer ask once.
    fake.failing.clear();
    const asked = fake.called("check_update").length;
    await Promise.all([updates.check(), updates.check()]);
    expect(fake.called("check_update")).toHaveLength(asked + 1);
    scope.stop();
  });

  it("waits while busy, installs from waiting without downloading again, and returns to idle on failure", async () => {
    fake.release = { version: "1.2.0", notes: null };
    fake.seed([{ id: 1, title: "a", status: "running" }]);
    const { scope, updates } = start();
    await updates.check();
    const seen: number[] = [];
    fake.listen("update", (v) => seen.push(v as number));
    const stages: Stage[] = [];
    const installing = updates.install();
    stages.push(updates.stage.value);
    await installing;
    stages.push(updates.stage.value);
    expect(stages).toEqual(["loading", "waiting"]);
    expect([seen, updates.progress.value]).toEqual([[0.5, 1], 1]);
    await updates.check();
    expect(fake.called("check_update")).toHaveLength(1);

    fake.rows.get(1)!.status = "done";
    await updates.install();
    expect([updates.stage.value, seen, fake.installedVersion]).toEqual(["loading", [0.5, 1], "1.2.0"]);
    await updates.install();
    expect(fake.called("install_update")).toHaveLength(2);
    scope.stop();

    const again = start();
    fake.kept = null;
    await again.updates.install();
    expect([again.updates.stage.value, toast()?.text]).toEqual(["idle", "сначала проверьте обновления"]);
    again.scope.stop();
  });
});

describe("update dialog", () => {
  it.each([
    ["idle", 0, false, "Позже", "Обновить", false, "Программа перезапустится сама. Записи и модели останутся на месте."],
    ["loading", 0.379, false, "Скрыть", "Скачивается 37%", true, "Программа перезапустится сама. Записи и модели останутся на месте."],
    ["loading", 1, false, "Скрыть", "Устанавливается", true, "Программа перезапустится сама. Записи и модели останутся на месте."],
    ["waiting", 1, true, "Позже", "Установить и перезапустить", true, "Обновление скачано. Его можно установить, когда закончится запись или распознавание."],
    ["waiting", 1, false, "Позже", "Установить и перезапустить", false, "Обновление скачано и готово к установке."],
  ] as const)("%s at %d, busy %s", async (stage, progress, busy, close, action, locked, hint) => {
    mount(UpdateDialog, { release: { version: "1.2.0", notes: "Быстрее.\n\nИсправлено   многое." }, stage, progress, busy, open: true });
    await nextTick();
    const dialog = document.querySelector("[role=dialog]")!;
    expect(text(dialog.querySelector("h2"))).toBe("Orvel 1.2.0");
    expect(dialog.querySelector(".notes")!.textContent).toBe("Быстрее.\n\nИсправлено   многое.");
    expect(text(dialog.querySelector("[role=status]"))).toBe(hint);
    const [hide, install] = [...dialog.querySelectorAll("button")];
    expect([text(hide), text(install), install.disabled]).toEqual([close, action, locked]);
  });

  it("leaves out empty notes", async () => {
    mount(UpdateDialog, { release: { version: "1.2.0", notes: "" }, stage: "idle", progress: 0, busy: false, open: true });
    await nextTick();
    expect(document.querySelector("[role=dialog] .notes")).toBeNull();
  });
});

describe("microphone select and signal notices", () => {
  it.each([
    ["the default and a missing choice", { default: "Встроенный", items: [{ id: "a", name: "Встроенный" }] }, "usb", ["Как в системе: Встроенный", "Встроенный", "Не подключён"]],
    ["no default device", { default: null, items: [] }, null, ["Микрофон не найден"]],
    ["a listed choice", { default: "Встроенный", items: [{ id: "a", name: "Встроенный" }, { id: "b", name: "USB" }] }, "b", ["Как в системе: Встроенный", "Встроенный", "USB"]],
  ])("%s", async (_, mics, chosen, options) => {
    fake.mics = mics;
    useMicrophones().choose(chosen);
    const choose = vi.fn();
    const root = mount(MicrophoneSelect, { onChoose: choose });
    await settle();
    const select = root.querySelector("select")!;
    expect([...select.options].map((o) => o.text)).toEqual(options);
    // The owner decides; the shown choice after a pick is checked in the browser flows.
    select.value = "";
    select.dispatchEvent(new Event("change"));
    expect(choose.mock.calls).toEqual([[null]]);
    useMicrophones().choose(null);
  });

  it.each([
    ["missing", false, "microphone", "Микрофон отключился", false],
    ["silent", true, "microphone", "Микрофон молчит", false],
    ["quiet", false, "microphone", "Вас почти не слышно", true],
    ["quiet", true, "microphone", "Уже минуту ничего не слышно", true],
    ["loud", true, "microphone", "Слишком громко", false],
    ["missing", true, "computer", "Звук компьютера пропал", false],
    ["quiet", true, "computer", "Собеседника пока не слышно", true],
    ["silent", false, "computer", "Собеседника пока не слышно", true],
  ] as const)("%s, heard %s, from the %s: %s", (warning, heard, source, title, mild) => {
    expect(noticeFor({ warning, heard }, source)).toMatchObject({ title, mild });
  });

  it("says nothing without a warning", () => {
    expect(noticeFor({ warning: null, heard: false })).toBeNull();
  });
});

describe("settings sections", () => {
  it("a refused format snaps back to the stored one; a chosen folder is read again, a cancelled one is not", async () => {
    fake.folderPath = "/home/user/Музыка/Orvel";
    const root = mount(FolderSettings);
    await settle();
    const path = root.querySelector(".path")!;
    expect([path.getAttribute("title"), text(path)]).toEqual(["/home/user/Музыка/Orvel", "/home/user/Музыка/Orvel"]);
    const select = root.querySelector("select")!;
    expect([...select.options].map((o) => o.text)).toEqual([
      "Текст (.txt)", "Markdown (.md)", "Субтитры (.srt)", "Субтитры для веба (.vtt)", "Данные (.json)",
    ]);
    expect(select.value).toBe("txt");
    fake.failing.set("set_folder_format", "не удалось сохранить настройки");
    select.value = "srt";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect([select.value, toast()?.text]).toEqual(["txt", "не удалось сохранить настройки"]);
    fake.failing.clear();
    select.value = "md";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect([select.value, fake.folderFormat]).toEqual(["md", "md"]);

    const [, choose] = root.querySelectorAll("button");
    const asked = fake.called("folder").length;
    choose.click();
    await settle();
    expect(fake.called("folder")).toHaveLength(asked);
    fake.chosenFolder = "/media/диск/записи";
    choose.click();
    await settle();
    expect(text(root.querySelector(".path"))).toBe("/media/диск/записи");
  });

  it("two quick presses of Проверить leave one check running; closing before the reply leaves none", async () => {
    fake.latency = ({ cmd }) => (cmd === "check_microphone" ? 20 : 0);
    let root = mount(MicrophoneSettings, { recording: false });
    await settle();
    const press = () => root.querySelector<HTMLButtonElement>(".row .button")!.click();
    press();
    press();
    await new Promise((r) => setTimeout(r, 60));
    expect(fake.called("check_microphone")).toHaveLength(2);
    expect(fake.called("stop_microphone_check")).toEqual([{ number: 1 }]);
    expect(text(root.querySelector(".row .button"))).toBe("Закончить");
    fake.emit("microphone", { microphone: "Встроенный микрофон", level: 0.5, warning: null, heard: true });
    await nextTick();
    expect(root.querySelectorAll(".meter span")).toHaveLength(40);
    expect(text(root.querySelector(".verdict"))).toBe("Вас слышно.");
    fake.emit("microphone", { microphone: "Встроенный микрофон", level: 0, warning: "silent", heard: true });
    await nextTick();
    expect(text(root.querySelector("[role=alert] .title"))).toBe("Микрофон молчит");
    expect(root.querySelector(".verdict")).toBeNull();
    // Another device during a check checks that one.
    fake.mics = { default: "Встроенный микрофон", items: [{ id: "builtin", name: "Встроенный микрофон" }, { id: "usb", name: "USB" }] };
    await useMicrophones().refresh();
    fake.latency = () => 0;
    const select = root.querySelector("select")!;
    await nextTick();
    select.value = "usb";
    select.dispatchEvent(new Event("change"));
    await settle();
    expect(fake.called("check_microphone").at(-1)).toEqual({ microphone: "usb" });
    expect(fake.called("stop_microphone_check")).toEqual([{ number: 1 }]);
    useMicrophones().choose(null);
    unmount!();
    expect(fake.called("stop_microphone_check")).toEqual([{ number: 1 }, { number: 3 }]);
    expect(fake.listeners("microphone")).toBe(0);

    fake.latency = ({ cmd }) => (cmd === "check_microphone" ? 20 : 0);
    root = mount(MicrophoneSettings, { recording: false });
    await settle();
    press();
    await settle();
    unmount!();
    unmount = undefined;
    await new Promise((r) => setTimeout(r, 40));
    expect(fake.called("stop_microphone_check")).toEqual([{ number: 1 }, { number: 3 }, { number: 4 }]);
  });

  it("a refused permission reports denied with no toast and starts nothing; a recording disables the check", async () => {
    fake.microphoneAllowed = false;
    const denied = vi.fn();
    const root = mount(MicrophoneSettings, { recording: false, onDenied: denied });
    root.querySelector<HTMLButtonElement>(".row .button")!.click();
    await settle();
    expect([denied.mock.calls.length, toast(), fake.called("check_microphone")]).toEqual([1, null, []]);
    unmount!();
    const busy = mount(MicrophoneSettings, { recording: true });
    expect(busy.querySelector<HTMLButtonElement>(".row .button")!.disabled).toBe(true);
  });

  it("shows the version, and leaves the label out when the shell cannot tell it", async () => {
    let root = mount(AboutSection);
    await settle();
    expect(text(root.querySelector(".label"))).toBe("Версия 0.2.0");
    unmount!();
    fake.failing.set("shell:version", "нет");
    root = mount(AboutSection);
    await settle();
    expect(root.querySelector(".label")).toBeNull();
    expect(toast()).toBeNull();
    expect(text(root.querySelector(".text"))).toBe("Орвел: расшифровка записей с дикторами прямо на этом компьютере.");
  });
});

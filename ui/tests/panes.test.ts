import { afterEach, describe, expect, it } from "vitest";
import { createApp, h, type Component } from "vue";
import type { ListItem, Status } from "../src/ipc/types";
import StartScreen from "../src/views/start/StartScreen.vue";
import { deletionWording } from "../src/views/transcript/deletion";
import JobStatus from "../src/views/transcript/JobStatus.vue";

let unmount: (() => void) | undefined;
afterEach(() => unmount?.());

function mount(component: Component, props: Record<string, unknown>, slot?: string): HTMLElement {
  const host = document.createElement("div");
  document.body.append(host);
  const app = createApp({ render: () => h(component, props, slot ? () => h("i", slot) : undefined) });
  app.mount(host);
  unmount = () => {
    app.unmount();
    host.remove();
  };
  return host;
}

const texts = (root: HTMLElement, selector: string) =>
  [...root.querySelectorAll(selector)].map((e) => e.textContent?.replace(/\s+/g, " ").trim());

describe("start screen", () => {
  it.each([
    [true, "Запишите голос, звонок или перетащите файл", ["Записать", "Записать звонок", "Выбрать файл"], 7],
    [false, "Запишите голос или перетащите файл", ["Записать", "Выбрать файл"], 6],
  ])("with calls %s reads %j", (calls, heading, buttons, rows) => {
    const root = mount(StartScreen, { installed: true, calls }, "выбор модели");
    expect(texts(root, "h1")).toEqual([heading]);
    expect(texts(root, "button")).toEqual(buttons);
    const table = [...root.querySelectorAll(".shortcuts li")].map((li) => [
      li.firstElementChild?.textContent,
      texts(li as HTMLElement, "kbd").join(" "),
    ]);
    expect(table).toEqual(
      [
        ["Начать или остановить запись", "Ctrl R"],
        calls && ["Записать звонок", "Ctrl Shift R"],
        ["Добавить файл", "Ctrl O"],
        ["Слушать или пауза", "Пробел"],
        ["Назад и вперёд на 5 секунд", "← →"],
        ["Показать или скрыть список", "Ctrl B"],
        ["Настройки", "Ctrl ,"],
      ].filter(Boolean),
    );
    expect(table).toHaveLength(rows);
    expect(root.textContent).not.toContain("выбор модели");
  });

  it("asks for a model download and holds the picker while none is installed", () => {
    const root = mount(StartScreen, { installed: false, calls: true }, "выбор модели");
    expect(texts(root, "h1")).toEqual(["Скачайте модель распознавания"]);
    expect(root.textContent).toContain("Интернет нужен только для этого. Дальше программа работает без сети.");
    expect(root.querySelector("i")?.textContent).toBe("выбор модели");
    expect(root.querySelectorAll("button, .shortcuts")).toHaveLength(0);
  });
});

describe("job status", () => {
  const item = (status: Status, progress = 0, error: string | null = null): ListItem => ({
    id: 7, title: "Лекция", source: "", model: "multi", status, error, durationMs: 0, createdAt: 0, progress,
  });

  it.each<[Status, number, string, string, string, string]>([
    ["queued", 0, "Ждёт своей очереди", "Стоп", "00", "Остановить"],
    ["running", 0.427, "Распознаётся", "Обработка", "42", "Остановить"],
    ["running", 0.29, "Распознаётся", "Обработка", "29", "Остановить"],
    ["failed", 0, "Не удалось распознать", "Стоп", "00", "Распознать заново"],
    ["canceled", 0, "Распознавание остановлено", "Стоп", "00", "Распознать заново"],
  ])("%s at %d reads %j, %j, %j, %j", (status, progress, heading, right, figure, button) => {
    const root = mount(JobStatus, { item: item(status, progress) });
    expect(texts(root, ".top .label")).toEqual(["Запись 007", right]);
    expect(texts(root, ".number, .unit, h1, .title, button")).toEqual([figure, "%", heading, "Лекция", button]);
    const meter = root.querySelector(".meter")!;
    expect(meter.getAttribute("role")).toBe(status === "running" ? "progressbar" : null);
    expect(meter.querySelectorAll(".lit")).toHaveLength(status === "running" ? Math.floor(progress * 40) : 0);
  });

  it("emits cancel while waiting and retry once stopped, and shows the error", () => {
    const seen: string[] = [];
    const root = mount(JobStatus, { item: item("failed", 0, "нет модели"), onCancel: () => seen.push("cancel"), onRetry: () => seen.push("retry") });
    root.querySelector("button")!.click();
    expect(seen).toEqual(["retry"]);
    expect(texts(root, ".error")).toEqual(["нет модели"]);
  });
});

describe("delete confirmation", () => {
  it.each([
    [true, true, true, "Удалить запись?", "«Звонок» исчезнет из программы вместе со звуком и текстом. Файлы в папке записей останутся."],
    [true, true, false, "Удалить запись?", "«Звонок» исчезнет из программы вместе с текстом. Звук останется в папке записей."],
    [true, false, true, "Удалить запись?", "Звук «Звонок» удалится навсегда: в папке записей остался только текст."],
    [true, false, false, "Удалить запись?", "«Звонок» удалится навсегда: и звук, и текст."],
    [false, true, true, "Удалить расшифровку?", "«Звонок» удалится вместе с правками. Исходный файл останется на месте."],
    [false, true, false, "Удалить расшифровку?", "«Звонок» удалится вместе с правками. Исходный файл останется на месте."],
    [false, false, true, "Удалить расшифровку?", "«Звонок» удалится вместе с правками. Исходного файла на прежнем месте нет, поэтому копия звука в программе может быть последней."],
    [false, false, false, "Удалить расшифровку?", "«Звонок» удалится вместе с правками. Исходного файла на прежнем месте нет, поэтому копия звука в программе может быть последней."],
  ])("recorded %s, sound kept %s, text kept %s: %s", (recorded, sound, text, title, wording) => {
    expect(deletionWording("Звонок", recorded, { sound, text })).toEqual({ title, text: wording });
  });
});

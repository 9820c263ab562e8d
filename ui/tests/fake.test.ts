import { describe, expect, it } from "vitest";
import { FakeBackend, modelSizes } from "../src/fake/backend";

function backend(): FakeBackend {
  const fake = new FakeBackend();
  fake.seed([
    {
      id: 1,
      title: "Встреча",
      phrases: [
        { id: 10, start: 0, end: 900, speaker: 0, text: "Ёлка стоит" },
        { id: 11, start: 1000, end: 1900, speaker: 1, text: "ёлки зелёные" },
      ],
    },
  ]);
  return fake;
}

describe("fake back end", () => {
  it.each([
    ["add", { paths: ["/нет.wav"], model: "multi" }, "/нет.wav — не файл"],
    ["rename", { id: 1, title: "   " }, "название не может быть пустым"],
    // The shell's own argument errors, at the byte where the value ends in the posted request.
    ["get", { id: "1" }, 'invalid args `id` for command `get`: invalid type: string "1", expected i64 at line 1 column 29'],
    ["get", {}, "command get missing required key id"],
    [
      "set_folder_format",
      { format: "doc" },
      "invalid args `format` for command `set_folder_format`: unknown variant `doc`, expected one of `txt`, `md`, `srt`, `vtt`, `json` at line 1 column 49",
    ],
    ["add", { paths: ["/а.wav", 2], model: "v4" }, "invalid args `paths` for command `add`: invalid type: integer `2`, expected a string at line 1 column 41"],
    ["stop_microphone_check", { number: -1 }, "invalid args `number` for command `stop_microphone_check`: invalid value: integer `-1`, expected u64 at line 1 column 50"],
    ["edit_speakers", { id: 1, edits: [{ id: 0, name: "", into: 1 }, { id: 1, name: "", into: 0 }] }, "дикторы объединены по кругу"],
    ["export_audio", { id: 9 }, "запись удалена"],
    ["open_file", { id: 1, kind: "audio" }, "файла уже нет в папке"],
    ["switch_microphone", { microphone: null }, "запись уже закончена"],
    ["start_recording", { title: "x", model: "v4", microphone: "usb", call: false }, "выбранный микрофон не подключён"],
    ["install_update", {}, "сначала проверьте обновления"],
    ["launch", {}, "Command launch not found"],
    ["List", {}, "Command List not found"],
  ])("%s %o fails with %j", async (cmd, args, text) => {
    await expect(backend().invoke(cmd, args)).rejects.toBe(text);
  });

  it("gives a search up with null once a newer one has started, and nothing else", async () => {
    const fake = backend();
    fake.latency = ({ cmd, args }) => (cmd === "search" && args.query === "ёл" ? 20 : 0);
    const older = fake.invoke("search", { query: "ёл" });
    const newer = fake.invoke("search", { query: "ёлк" });
    expect(await newer).toEqual([{ id: 1, hits: expect.any(Array), total: 2 }]);
    expect(await older).toBeNull();
    expect(await fake.invoke("get", { id: 1 })).toMatchObject({ id: 1 });
  });

  it("adds nothing unless every path is a file, then queues titles without extensions", async () => {
    const fake = backend();
    fake.disk.add("/home/u/Интервью.final.m4a");
    await expect(fake.invoke("add", { paths: ["/home/u/Интервью.final.m4a", "/tmp"], model: "v4" })).rejects.toBe("/tmp — не файл");
    expect(fake.rows.size).toBe(1);
    expect(await fake.invoke("add", { paths: ["/home/u/Интервью.final.m4a"], model: "v4" })).toEqual([2]);
    expect(fake.rows.get(2)).toMatchObject({ title: "Интервью.final", status: "queued", model: "v4" });
  });

  it("refuses a second recording and a second download while one runs", async () => {
    const fake = backend();
    await fake.invoke("start_recording", { title: "a", model: "multi", microphone: null, call: false });
    await expect(fake.invoke("start_recording", { title: "b", model: "multi", microphone: null, call: false })).rejects.toBe("запись уже идёт");
    fake.installed.clear();
    const first = fake.invoke("download_model", { model: "v4" });
    await expect(fake.invoke("download_model", { model: "multi" })).rejects.toBe("модель уже скачивается");
    expect(await first).toBe(true);
  });

  it("counts the diariser into what each model still needs", async () => {
    const fake = backend();
    fake.installed = new Set(["v4"]);
    expect(await fake.invoke("models")).toEqual([
      { id: "multi", missing: modelSizes.multi + modelSizes.diariser },
      { id: "v4", missing: modelSizes.diariser },
    ]);
  });

  it("edits phrases as the store does: blanks collapse, an empty text deletes", async () => {
    const fake = backend();
    await fake.invoke("edit_phrases", {
      id: 1,
      edits: [
        { id: 10, text: "  Ёлка   стоит\n тут ", speaker: null },
        { id: 11, text: " ", speaker: 0 },
      ],
    });
    expect(fake.rows.get(1)!.phrases).toEqual([{ id: 10, start: 0, end: 900, speaker: 0, text: "Ёлка стоит тут" }]);
  });

  it("finds words by prefix with ё read as е, in UTF-16 offsets", async () => {
    const found = await backend().invoke("search", { query: "елк" });
    expect(found).toEqual([
      {
        id: 1,
        total: 2,
        hits: [
          expect.objectContaining({ id: 10, ranges: [[0, 4]] }),
          expect.objectContaining({ id: 11, ranges: [[0, 4]] }),
        ],
      },
    ]);
    expect(await backend().invoke("search", { query: " , " })).toEqual([]);
  });
});

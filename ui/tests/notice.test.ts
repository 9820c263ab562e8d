import { describe, expect, it } from "vitest";
import type { Warning } from "../src/ipc/types";
import { noticeFor, type Source } from "../src/lib/notice";

describe("signal notices", () => {
  it.each([
    ["microphone", null, false, null],
    ["microphone", "missing", false, ["Микрофон отключился", false]],
    ["microphone", "silent", true, ["Микрофон молчит", false]],
    ["microphone", "quiet", false, ["Вас почти не слышно", true]],
    ["microphone", "quiet", true, ["Уже минуту ничего не слышно", true]],
    ["microphone", "loud", true, ["Слишком громко", false]],
    ["microphone", "overrun", true, ["Часть звука пропала", false]],
    ["computer", null, false, null],
    ["computer", "missing", true, ["Звук компьютера пропал", false]],
    ["computer", "silent", false, ["Собеседника пока не слышно", true]],
    ["computer", "quiet", true, ["Собеседника пока не слышно", true]],
    ["computer", "overrun", false, ["Часть звука собеседника пропала", false]],
  ] as [Source, Warning | null, boolean, [string, boolean] | null][])("%s, %s, heard %s", (source, warning, heard, expected) => {
    const notice = noticeFor({ warning, heard }, source);
    expect(notice && [notice.title, notice.mild]).toEqual(expected);
  });
});

import { describe, expect, it } from "vitest";
import {
  baseName,
  dayGroup,
  formatClock,
  formatDate,
  formatPercent,
  formatSerial,
  formatSize,
  formatSpan,
  formatTimer,
  recordingTitle,
} from "../src/lib/format";

describe("formatting", () => {
  it.each([
    [formatClock, 0, "0:00"],
    [formatClock, 7_500, "0:07"],
    [formatClock, 65_000, "1:05"],
    [formatClock, 3_599_999, "59:59"],
    [formatClock, 3_600_000, "1:00:00"],
    [formatClock, 36_061_000, "10:01:01"],
    [formatTimer, 5_000, "00:05"],
    [formatTimer, 599_999, "09:59"],
    [formatTimer, 600_000, "10:00"],
    [formatTimer, 3_600_000, "1:00:00"],
    [formatSpan, 29_000, "29 с"],
    [formatSpan, 200, "1 с"],
    [formatSpan, 29_999, "29 с"],
    [formatSpan, 7_500, "7 с"],
    [formatSpan, 60_000, "1 мин"],
    [formatSpan, 5_400_000, "1 ч 30 мин"],
    [formatSpan, 7_200_000, "2 ч"],
    [formatSize, 827_548_800 + 108_664_384, "936 МБ"],
    [formatSize, 255_076_352, "255 МБ"],
    [formatSize, 1_500_000_000, "1,5 ГБ"],
    [formatSize, 1_450_000_000, "1,5 ГБ"],
    [formatSize, 999_999_999, "1000 МБ"],
    [formatSize, 1_000_000_000, "1,0 ГБ"],
    [formatPercent, 0.29, "29%"],
    [formatPercent, 0.57, "57%"],
    [formatPercent, 0.999, "99%"],
    [formatPercent, 1, "100%"],
    [formatPercent, 0, "0%"],
    [formatSerial, 7, "007"],
    [formatSerial, 1234, "1234"],
    [baseName, "/home/u/Звонок.m4a", "Звонок.m4a"],
    [baseName, "C:\\Users\\u\\a.wav", "a.wav"],
  ] as [(v: never) => string, unknown, string][])("%o(%o) is %s", (fn, value, text) => {
    expect(fn(value as never)).toBe(text);
  });

  it("writes dates and recording titles in local time, in Russian", () => {
    const time = new Date(2026, 2, 5, 14, 7);
    expect(recordingTitle(time, false)).toBe("Запись 5 марта, 14:07");
    expect(recordingTitle(new Date(2026, 10, 21, 9, 3), true)).toBe("Звонок 21 ноября, 09:03");
    expect(formatDate(time.getTime())).toBe("05.03.2026");
  });

  it("groups days from local midnights", () => {
    const now = new Date(2026, 2, 11, 10, 0).getTime();
    const at = (day: number, hour = 0, minute = 0) => new Date(2026, 2, day, hour, minute).getTime();
    expect(dayGroup(at(11), now)).toBe("Сегодня");
    expect(dayGroup(at(10, 23, 59), now)).toBe("Вчера");
    expect(dayGroup(at(10), now)).toBe("Вчера");
    expect(dayGroup(at(9, 23, 59), now)).toBe("На этой неделе");
    expect(dayGroup(at(5), now)).toBe("На этой неделе");
    expect(dayGroup(at(4, 23, 59), now)).toBe("Раньше");
    expect(dayGroup(0, now)).toBe("Раньше");
  });
});

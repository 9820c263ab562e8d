import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { effectScope, nextTick } from "vue";
import { FakeBackend } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import { useSearch } from "../src/stores/search";
import { useToast } from "../src/stores/toast";

function setUp() {
  const fake = new FakeBackend();
  fake.seed([
    {
      id: 1,
      title: "Планёрка",
      phrases: [
        { id: 10, start: 0, end: 900, speaker: 0, text: "Обсудим бюджет" },
        { id: 11, start: 1000, end: 1900, speaker: 1, text: "Бюджет утвердили" },
      ],
    },
    { id: 2, title: "Бюджетный отчёт" },
    { id: 3, title: "Прогулка", phrases: [{ id: 30, start: 0, end: 500, speaker: 0, text: "Хорошая погода" }] },
  ]);
  useBridge(fake);
  const scope = effectScope();
  const search = scope.run(useSearch)!;
  return { fake, scope, search };
}

const type = async (search: ReturnType<typeof useSearch>, text: string, ms = 0) => {
  search.query.value = text;
  await nextTick();
  await vi.advanceTimersByTimeAsync(ms);
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  useBridge(undefined);
  useToast().hide();
});

describe("search store", () => {
  it("asks once per pause of 120 ms and maps the answer by id", async () => {
    const { fake, scope, search } = setUp();
    await type(search, "бю", 50);
    await type(search, "бюдж", 119);
    expect(fake.called("search")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.called("search")).toEqual([{ query: "бюдж" }]);
    expect(search.asked.value).toBe("бюдж");
    expect([...search.found.value!.keys()]).toEqual([1, 2]);
    expect(search.found.value!.get(1)).toMatchObject({ total: 2 });
    expect(search.found.value!.get(2)).toEqual({ id: 2, hits: [], total: 0 });
    scope.stop();
  });

  it("sends only an empty search when the field is cleared before the pause ends; blanks count as empty", async () => {
    const { fake, scope, search } = setUp();
    await type(search, "бюджет", 60);
    await type(search, "", 500);
    expect(fake.called("search")).toEqual([{ query: "" }]);
    await type(search, "погода", 200);
    expect(search.found.value?.size).toBe(1);
    await type(search, "   ", 500);
    expect(fake.called("search").slice(1)).toEqual([{ query: "погода" }, { query: "" }]);
    expect([search.asked.value, search.found.value]).toEqual(["", null]);
    scope.stop();
  });

  it("keeps the results on screen when an answer is superseded, stale or failed", async () => {
    const { fake, scope, search } = setUp();
    await type(search, "погода", 200);
    const shown = search.found.value;
    // The first search is slow; the newer one answers first, then the back end gives the
    // older one up with null, which must not touch what the newer one showed.
    let slow = true;
    fake.latency = ({ cmd }) => (cmd === "search" && slow ? ((slow = false), 100) : 0);
    await type(search, "бюджет", 120);
    expect(search.found.value).toBe(shown);
    await search.refresh();
    const newer = search.found.value;
    expect([...newer!.keys()]).toEqual([1, 2]);
    await vi.advanceTimersByTimeAsync(100);
    expect(fake.called("search").slice(-2)).toEqual([{ query: "бюджет" }, { query: "бюджет" }]);
    expect(search.found.value).toBe(newer);

    // An answer for a query that is no longer in the field is dropped.
    fake.latency = () => 50;
    await type(search, "хорошая", 120);
    search.query.value = "хорошая пог";
    await vi.advanceTimersByTimeAsync(60);
    expect(search.asked.value).toBe("бюджет");
    await vi.advanceTimersByTimeAsync(200);
    expect(search.asked.value).toBe("хорошая пог");

    fake.latency = () => 0;
    fake.failing.set("search", "поиск сломался");
    await type(search, "отчёт", 200);
    expect(search.asked.value).toBe("хорошая пог");
    expect(useToast().toast.value?.text).toBe("поиск сломался");
    scope.stop();
  });

  it("refreshes at once and does nothing without a query", async () => {
    const { fake, scope, search } = setUp();
    await search.refresh();
    expect(fake.called("search")).toEqual([]);
    await type(search, "бюджет", 200);
    fake.rows.get(3)!.title = "Бюджет на лето";
    await search.refresh();
    expect([...search.found.value!.keys()]).toEqual([1, 2, 3]);
    scope.stop();
  });
});

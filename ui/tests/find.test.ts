import { afterEach, describe, expect, it } from "vitest";
import { effectScope, ref, shallowRef } from "vue";
import { FakeBackend } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import type { Hit } from "../src/ipc/types";
import { useFind, type Target } from "../src/stores/find";
import { useToast } from "../src/stores/toast";

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  useBridge(undefined);
  useToast().hide();
});

function setUp() {
  const fake = new FakeBackend();
  fake.seed([
    {
      id: 1,
      title: "Планёрка",
      phrases: [
        { id: 10, start: 0, end: 900, speaker: 0, text: "Бюджет на рекламу" },
        { id: 11, start: 1000, end: 1900, speaker: 1, text: "Понятно" },
        { id: 12, start: 2000, end: 2900, speaker: 0, text: "бюджет на обучение" },
        { id: 13, start: 3000, end: 3900, speaker: 1, text: "А бюджет на оборудование?" },
      ],
    },
  ]);
  useBridge(fake);
  const version = shallowRef({});
  const query = ref("бюджет");
  const target = shallowRef<Target | null>(null);
  const chosen: number[] = [];
  const scope = effectScope();
  const find = scope.run(() =>
    useFind(
      { id: () => 1, version: () => version.value, query: () => query.value, target: () => target.value },
      (hit: Hit) => chosen.push(hit.start),
    ),
  )!;
  return { fake, find, version, query, target, chosen, scope };
}

describe("finding inside a transcript", () => {
  it("steps from no selection to the last or the first and wraps both ways, seeking to each hit", async () => {
    const { find, chosen, scope } = setUp();
    await settle();
    expect(find.hits.value.map((h) => h.id)).toEqual([10, 12, 13]);
    expect(find.index.value).toBe(-1);
    find.step(-1);
    expect([find.index.value, find.current.value?.id]).toEqual([2, 13]);
    find.step(1);
    expect(find.index.value).toBe(0);
    find.step(-1);
    expect(find.index.value).toBe(2);
    expect(chosen).toEqual([3000, 0, 3000]);
    expect(find.ranges.value.get(12)).toEqual([[0, 6]]);
    scope.stop();
  });

  it("keeps the selection on its phrase across a reload, drops it when the phrase is no hit any more", async () => {
    const { fake, find, version, query, scope } = setUp();
    await settle();
    find.step(1);
    find.step(1);
    const selected = find.current.value;
    fake.rows.get(1)!.phrases.splice(0, 1);
    version.value = {};
    await settle();
    expect([find.index.value, find.current.value]).toEqual([0, selected]);
    query.value = "обучение";
    await settle();
    expect([find.index.value, find.current.value]).toEqual([0, selected]);
    query.value = "оборудование";
    await settle();
    expect([find.index.value, find.current.value]).toEqual([-1, null]);
    query.value = "";
    await settle();
    expect(find.hits.value).toEqual([]);
    scope.stop();
  });

  it("drops an answer that comes after the query changed again, and keeps the hits when a request fails", async () => {
    const { fake, find, query, scope } = setUp();
    await settle();
    fake.latency = ({ args }) => (args.query === "понятно" ? 30 : 0);
    query.value = "понятно";
    await settle();
    query.value = "оборудование";
    await new Promise((r) => setTimeout(r, 50));
    expect(find.hits.value.map((h) => h.id)).toEqual([13]);
    fake.failing.set("find", "запись удалена");
    query.value = "бюджет";
    await settle();
    expect(find.hits.value.map((h) => h.id)).toEqual([13]);
    expect(useToast().toast.value?.text).toBe("запись удалена");
    scope.stop();
  });

  it("selects a hit opened from the library once, when it arrives", async () => {
    const { find, target, chosen, scope } = setUp();
    const opened = { id: 1, phrase: 12 };
    target.value = opened;
    expect(find.index.value).toBe(-1);
    await settle();
    expect([find.index.value, chosen]).toEqual([1, [2000]]);
    find.step(1);
    target.value = opened;
    await settle();
    expect(find.index.value).toBe(2);
    target.value = { ...opened };
    await settle();
    expect(find.index.value).toBe(1);
    scope.stop();
  });
});

import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { effectScope, nextTick, ref } from "vue";
import { usePlayer } from "../src/stores/player";
import { useToast } from "../src/stores/toast";

const settle = () => new Promise((r) => setTimeout(r, 0));
const unreadable = { text: "Не удалось открыть звук записи", error: true };

// The audio element as far as the player uses it; `play` answers what the test says, and
// with `held` a source stays opening until the test says how that ends.
class FakeAudio extends EventTarget {
  static made: FakeAudio[] = [];
  static answer: () => Promise<void> = () => Promise.resolve();
  static held = false;
  preload = "";
  paused = true;
  readyState = 0;
  error = null;
  seeking = false;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  opens = 0;
  private source: string | null = null;
  private position = 0;
  constructor() {
    super();
    FakeAudio.made.push(this);
  }
  get src(): string {
    return this.source ?? "";
  }
  set src(url: string) {
    this.source = url;
    this.opens++;
    this.position = 0;
    this.seeking = false;
    this.playbackRate = this.defaultPlaybackRate;
    this.readyState = 0;
    if (!FakeAudio.held) setTimeout(() => this.opened("canplay"));
  }
  get currentTime(): number {
    return this.position;
  }
  // The place is taken at once and reached a little later, unless a new source came first.
  set currentTime(seconds: number) {
    this.position = seconds;
    this.seeking = true;
    setTimeout(() => {
      if (!this.seeking) return;
      this.seeking = false;
      this.dispatchEvent(new Event("seeked"));
    });
  }
  opened(event: "canplay" | "error"): void {
    if (event === "canplay") this.readyState = 4;
    this.dispatchEvent(new Event(event === "canplay" ? "loadedmetadata" : "error"));
    this.dispatchEvent(new Event(event));
  }
  hasAttribute(name: string): boolean {
    return name === "src" && this.source !== null;
  }
  removeAttribute(): void {
    this.source = null;
  }
  load(): void {}
  play(): Promise<void> {
    this.paused = false;
    this.dispatchEvent(new Event("play"));
    return FakeAudio.answer();
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
}

// Fetches held until the test answers them, by address.
const pending = new Map<string, { answer: (r: Response) => void; fail: (e: unknown) => void; signal: AbortSignal }>();
let blobs = 0;
const revoked: string[] = [];

beforeEach(() => {
  FakeAudio.made = [];
  FakeAudio.answer = () => Promise.resolve();
  FakeAudio.held = false;
  vi.stubGlobal("Audio", FakeAudio);
  vi.stubGlobal("fetch", (url: string, init: RequestInit) =>
    new Promise<Response>((answer, fail) => {
      const signal = init.signal!;
      signal.addEventListener("abort", () => fail(new DOMException("отменено", "AbortError")));
      pending.set(url, { answer, fail, signal });
    }),
  );
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:${++blobs}`);
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void revoked.push(url));
});

afterEach(() => {
  pending.clear();
  revoked.length = 0;
  vi.unstubAllGlobals();
  useToast().hide();
});

// An item 20 s long.
function open(url: string | null = "asset://localhost/1.m4a") {
  const address = ref<string | null>(url);
  const scope = effectScope();
  const player = scope.run(() => usePlayer(address, ref(20_000)))!;
  return { address, scope, player, audio: FakeAudio.made.at(-1)! };
}

async function arrive(url: string, response = new Response(new Blob(["aac"]))) {
  pending.get(url)!.answer(response);
  await settle();
  await settle();
}

describe("player store", () => {
  it("fetches the recording when the item opens and plays it from a blob: address, released on every change", async () => {
    const { address, scope, player, audio } = open();
    expect([...pending.keys()]).toEqual(["asset://localhost/1.m4a"]);
    await arrive("asset://localhost/1.m4a");
    const first = audio.src;
    expect(first).toMatch(/^blob:/);
    player.play();
    expect(player.playing.value).toBe(true);

    address.value = "asset://localhost/2.m4a";
    await nextTick();
    expect([audio.paused, audio.hasAttribute("src"), revoked]).toEqual([true, false, [first]]);
    await arrive("asset://localhost/2.m4a");
    const second = FakeAudio.made.at(-1)!.src;
    scope.stop();
    expect(revoked).toEqual([first, second]);
    expect(useToast().toast.value).toBeNull();
  });

  it("reads a long recording in pieces of 4 MiB and plays them as one file", async () => {
    const size = (4 << 20) * 2 + 5;
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (_: string, init: RequestInit) => {
      const range = new Headers(init.headers).get("Range")!;
      asked.push(range);
      const [from, to] = /(\d+)-(\d+)/.exec(range)!.slice(1).map(Number);
      const last = Math.min(to, size - 1);
      return new Response(new Uint8Array(last - from + 1), {
        status: 206,
        headers: { "Content-Type": "audio/mp4", "Content-Range": `bytes ${from}-${last}/${size}` },
      });
    });
    let made: Blob | undefined;
    vi.mocked(URL.createObjectURL).mockImplementation((blob) => ((made = blob as Blob), "blob:whole"));
    const { audio } = open();
    await settle();
    expect(asked).toEqual(["bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911"]);
    expect([made?.size, made?.type, audio.src]).toEqual([size, "audio/mp4", "blob:whole"]);
  });

  it.each([
    ["opens it", "canplay"],
    ["fails to", "error"],
  ] as const)(
    "lets go of an element still opening its source once it %s, the next item on an element of its own",
    async (_, end) => {
      FakeAudio.held = true;
      const { address, player, audio } = open();
      await arrive("asset://localhost/1.m4a");
      const first = audio.src;
      player.play();
      address.value = "asset://localhost/2.m4a";
      await nextTick();
      // Taken from the web view's player while it opens it, the source hangs the page for good.
      expect([audio.hasAttribute("src"), revoked]).toEqual([true, []]);
      const next = FakeAudio.made.at(-1)!;
      expect(next).not.toBe(audio);
      await arrive("asset://localhost/2.m4a");
      expect(next.src).toMatch(/^blob:/);
      audio.opened(end);
      await settle();
      expect([audio.hasAttribute("src"), audio.paused, revoked]).toEqual([false, true, [first]]);
      // What the old element does is no news of the new one.
      expect([player.playing.value, useToast().toast.value]).toEqual([false, null]);
      next.opened("canplay");
      player.play();
      expect(next.paused).toBe(false);
    },
  );

  it("drops a load overtaken by another item, whenever the old one answers", async () => {
    const { address, audio } = open();
    const stale = pending.get("asset://localhost/1.m4a")!;
    address.value = "asset://localhost/2.m4a";
    await nextTick();
    expect(stale.signal.aborted).toBe(true);
    // Even a fetch that ignores its abort and answers late puts nothing in place.
    stale.answer(new Response(new Blob(["old"])));
    await settle();
    expect(audio.hasAttribute("src")).toBe(false);
    await arrive("asset://localhost/2.m4a");
    expect(URL.createObjectURL).toHaveBeenCalledTimes(1);
    expect(useToast().toast.value).toBeNull();
  });

  it("starts on arrival when Play came first, at the speed and place chosen meanwhile; a second press takes it back", async () => {
    const first = open();
    first.player.play();
    first.player.setRate(1.5);
    pending.get("asset://localhost/1.m4a")!.answer(new Response(new Blob(["aac"])));
    await settle();
    first.player.seek(4000);
    // Not before the element can play: the web view's player may give up a source started at once.
    // Nor is the place given before the element knows the length: it would play nothing from there.
    expect([first.audio.hasAttribute("src"), first.audio.paused, first.audio.currentTime]).toEqual([true, true, 0]);
    await settle();
    expect([first.audio.paused, first.audio.currentTime]).toEqual([true, 4]);
    await settle();
    expect([first.audio.paused, first.audio.playbackRate, first.audio.currentTime]).toEqual([false, 1.5, 4]);

    const second = open("asset://localhost/2.m4a");
    second.player.toggle();
    second.player.toggle();
    await arrive("asset://localhost/2.m4a");
    expect(second.audio.paused).toBe(true);
  });

  // The web view's player, paused since it opened a source, starts as much later as it waited.
  it("opens the source afresh, at the place and speed chosen, for a start after more than a second paused", async () => {
    let clock = 0;
    onTestFinished(vi.spyOn(performance, "now").mockImplementation(() => clock).mockRestore);
    const read = open();
    await arrive("asset://localhost/1.m4a");
    clock = 20_000;
    read.player.play();
    expect([read.audio.paused, read.audio.opens]).toEqual([true, 2]);
    await settle();
    expect(read.audio.paused).toBe(false);

    const { player, audio } = open("asset://localhost/2.m4a");
    await arrive("asset://localhost/2.m4a");
    player.play();
    expect([audio.paused, audio.opens]).toEqual([false, 1]);
    player.toggle();
    player.setRate(1.5);
    player.seek(7000);
    clock += 1000;
    player.toggle();
    expect([audio.paused, audio.opens]).toEqual([false, 1]);
    player.toggle();
    clock += 1001;
    player.toggle();
    expect([audio.paused, audio.opens]).toEqual([true, 2]);
    await settle();
    await settle();
    expect([audio.paused, audio.currentTime, audio.playbackRate, player.playing.value]).toEqual([false, 7, 1.5, true]);
  });

  // The item's end may lie a few milliseconds before the element's own: played from there, the
  // element stopped again at once in silence.
  it.each([
    ["within a second of a pause", false, 500, 2],
    ["after more than a second", false, 1001, 2],
    ["before the audio arrived", true, 0, 1],
  ])("starts from the beginning on Play at the item's end, %s", async (_, early, wait, opens) => {
    let clock = 0;
    onTestFinished(vi.spyOn(performance, "now").mockImplementation(() => clock).mockRestore);
    const { player, audio } = open();
    if (!early) await arrive("asset://localhost/1.m4a");
    player.seek(20_000);
    await settle();
    clock += wait;
    player.play();
    expect(player.time.value).toBe(0);
    if (early) await arrive("asset://localhost/1.m4a");
    await settle();
    await settle();
    expect([audio.paused, audio.currentTime, audio.opens, player.time.value]).toEqual([false, 0, opens, 0]);

    // Short of the end, it plays on from where it is.
    player.toggle();
    player.seek(19_999);
    await settle();
    player.play();
    expect([audio.paused, audio.currentTime]).toEqual([false, 19.999]);
  });

  it.each([
    ["the fetch fails", (url: string) => pending.get(url)!.fail(new TypeError("сеть")), true],
    ["the file is not found", (url: string) => pending.get(url)!.answer(new Response("", { status: 404 })), true],
    ["the element cannot decode it", async (url: string) => {
      await arrive(url);
      FakeAudio.made.at(-1)!.dispatchEvent(new Event("error"));
    }, true],
    ["play is refused", async (url: string) => {
      FakeAudio.answer = () => Promise.reject(new DOMException("нет", "NotSupportedError"));
      await arrive(url);
    }, true],
    ["play is aborted by a pause", async (url: string) => {
      FakeAudio.answer = () => Promise.reject(new DOMException("нет", "AbortError"));
      await arrive(url);
    }, false],
  ])("when %s, the error toast and never a hang", async (_, go, toasted) => {
    const { player, audio } = open();
    player.play();
    await go("asset://localhost/1.m4a");
    await settle();
    expect(useToast().toast.value).toEqual(toasted ? unreadable : null);
    audio.pause();
    expect(player.playing.value).toBe(false);
    // Asked again, it answers again, at once.
    useToast().hide();
    player.toggle();
    await settle();
    expect(useToast().toast.value).toEqual(toasted ? unreadable : null);
  });
});

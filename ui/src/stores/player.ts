// Playback of one transcript's audio: an audio element per recording, its position published
// once per display frame while it plays. The web view's media loader reads no custom scheme,
// so the recording is fetched whole as soon as the item opens and played from a blob: address.
import { onScopeDispose, readonly, ref, watch, type Ref } from "vue";
import { useToast } from "./toast";

const unreadable = "Не удалось открыть звук записи";

// The web view gathers one response's body in a time that grows with the square of its
// length (an hour's recording: over 6 s at once, under 2 s in pieces), so a recording is read in pieces of this size.
const piece = 4 << 20;

// The whole file at the address as one blob; a server that ignores ranges sends it at once.
async function download(url: string, signal: AbortSignal): Promise<Blob> {
  const parts: Blob[] = [];
  let type = "";
  for (let from = 0, size = 1; from < size; from += piece) {
    const response = await fetch(url, { signal, headers: { Range: `bytes=${from}-${from + piece - 1}` } });
    // An empty file has no byte to ask for.
    if (response.status === 416 && from === 0) break;
    if (!response.ok) throw new Error(`${response.status}`);
    type = response.headers.get("Content-Type") ?? "";
    parts.push(await response.blob());
    if (response.status !== 206) break;
    size = Number(/^bytes \d+-\d+\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "")?.[1]);
    if (!Number.isSafeInteger(size)) throw new Error("no length in Content-Range");
  }
  return new Blob(parts, { type });
}

// WebKit's media player hangs the page for good when a source it is still opening is taken
// from it: its streaming thread waits for the main thread, which waits for that thread's lock.
// So each source has an element of its own, and one still opening its source is let go of
// (with its blob: address) only once it has opened it or failed to.
const haveMetadata = 1;

// Paused on a source that it has not yet played on, the web view's media player starts about as
// much later as it has stood still, seeks or not: Play after 20 s of reading gives 20 s of
// silence. The same source opened afresh starts at once. Whether it has really played on since is
// not to be seen from the page, so a start after more than this long still opens the source again
// at the position, which costs a fraction of a second.
const staleAfter = 1000;

function letGo(element: HTMLAudioElement, source: string | null): void {
  const drop = () => {
    element.removeAttribute("src");
    element.load();
    if (source !== null) URL.revokeObjectURL(source);
  };
  if (!element.hasAttribute("src") || element.readyState >= haveMetadata || element.error) return drop();
  const settled = new AbortController();
  const done = () => {
    settled.abort();
    drop();
  };
  element.addEventListener("loadedmetadata", done, { signal: settled.signal });
  element.addEventListener("error", done, { signal: settled.signal });
}

// `length` is the item's length in milliseconds, where the page's keys and timeline end.
export function usePlayer(address: Readonly<Ref<string | null>>, length: Readonly<Ref<number>>) {
  const { show } = useToast();
  const time = ref(0);
  const playing = ref(false);
  const rate = ref(1);
  let frame = 0;

  // The current address's fetch, the blob: address it became, whether opening it failed (said
  // once), whether Play came before the element could play, and since when it has stood still.
  let loading: AbortController | null = null;
  let source: string | null = null;
  let failed = false;
  let wanted = false;
  let pausedAt = 0;

  function fail(): void {
    wanted = false;
    if (failed) return;
    failed = true;
    show(unreadable, true);
  }

  function follow(): void {
    time.value = audio.currentTime * 1000;
    frame = requestAnimationFrame(follow);
  }

  function stopFollowing(): void {
    playing.value = false;
    cancelAnimationFrame(frame);
  }

  // An element let go of says nothing more.
  function element(): HTMLAudioElement {
    const made = new Audio();
    // Told to preload all of it, the web view's media player reads even a blob through its
    // download buffer, which on a busy machine at times hands the demuxer wrong bytes: the
    // recording then fails to open, or starts with a burst of decoding errors. The bytes are in
    // memory already, so the player reads the header ahead and the rest as it plays.
    made.preload = "metadata";
    const own = (listener: () => void) => () => made === audio && listener();
    made.addEventListener(
      "play",
      own(() => {
        playing.value = true;
        cancelAnimationFrame(frame);
        frame = requestAnimationFrame(follow);
      }),
    );
    // Also at the end of the audio. The position is taken once more, as the last frame may
    // have come a little before the pause.
    made.addEventListener(
      "pause",
      own(() => {
        stopFollowing();
        time.value = audio.currentTime * 1000;
        pausedAt = performance.now();
      }),
    );
    // Given a position before it knows its source's length and asked to play soon after, the web
    // view's media player stays silent at that position (still after 40 s). So the element gets the
    // place chosen meanwhile once it knows the length, and a start waits until it is there.
    made.addEventListener("loadedmetadata", own(() => time.value > 0 && (audio.currentTime = time.value / 1000)));
    made.addEventListener(
      "seeked",
      own(() => {
        time.value = audio.currentTime * 1000;
        if (wanted) start();
      }),
    );
    // Asked to play before it can, the web view's media player at times gives the source up.
    made.addEventListener("canplay", own(() => wanted && !audio.seeking && start()));
    // Only for a source still wanted: letting go of one is no failure.
    made.addEventListener("error", own(() => made.hasAttribute("src") && fail()));
    return made;
  }
  let audio = element();

  function release(): void {
    loading?.abort();
    loading = null;
    stopFollowing();
    audio.pause();
    letGo(audio, source);
    source = null;
  }

  async function open(url: string): Promise<void> {
    const load = new AbortController();
    loading = load;
    try {
      const blob = await download(url, load.signal);
      if (load.signal.aborted) return;
      source = URL.createObjectURL(blob);
      give(source);
    } catch {
      // A load let go of is no failure either.
      if (!load.signal.aborted) fail();
    }
  }

  if (address.value !== null) void open(address.value);
  watch(address, (url) => {
    release();
    audio = element();
    time.value = 0;
    failed = false;
    wanted = false;
    if (url !== null) void open(url);
  });

  // Opens the source, again or for the first time, at the chosen speed.
  function give(url: string): void {
    audio.defaultPlaybackRate = rate.value;
    audio.src = url;
    pausedAt = performance.now();
  }

  function start(): void {
    wanted = false;
    audio.play().catch((error: unknown) => {
      // A pause or a new source that overtook the start.
      if (error instanceof DOMException && error.name === "AbortError") return;
      if (!failed) show(unreadable, true);
    });
  }

  // Play before the audio has arrived, or while the element opens it, starts it once it can;
  // on audio that cannot be opened it says so again rather than doing nothing. At the item's end,
  // however it was reached, Play opens the source afresh at its beginning: that end may lie a few
  // milliseconds before the element's own, and played from there the element stops again at once
  // in silence; sent back from its own end while paused, it never gets there.
  function play(): void {
    if (failed) return show(unreadable, true);
    const again = length.value > 0 && time.value >= length.value;
    if (again) time.value = 0;
    if (source === null || audio.readyState < haveMetadata) wanted = true;
    else if (!again && performance.now() - pausedAt <= staleAfter) start();
    else {
      wanted = true;
      give(source);
    }
  }

  function toggle(): void {
    if (wanted) wanted = false;
    else if (audio.paused) play();
    else audio.pause();
  }

  // The position moves at once, so the display and the current phrase need not wait for the
  // element.
  function seek(ms: number): void {
    time.value = ms;
    if (audio.readyState >= haveMetadata) audio.currentTime = ms / 1000;
  }

  function setRate(next: number): void {
    rate.value = next;
    audio.playbackRate = next;
  }

  onScopeDispose(release);

  return { time: readonly(time), playing: readonly(playing), rate: readonly(rate), play, toggle, seek, setRate };
}

export type Player = ReturnType<typeof usePlayer>;

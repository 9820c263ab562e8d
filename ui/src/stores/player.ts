// Playback of one transcript's audio: one audio element, its position published once per
// display frame while it plays.
import { onScopeDispose, readonly, ref, watch, type Ref } from "vue";
import { useToast } from "./toast";

export function usePlayer(address: Readonly<Ref<string | null>>) {
  const { show } = useToast();
  const audio = new Audio();
  audio.preload = "auto";
  const time = ref(0);
  const playing = ref(false);
  const rate = ref(1);
  let frame = 0;

  function follow(): void {
    time.value = audio.currentTime * 1000;
    frame = requestAnimationFrame(follow);
  }

  audio.addEventListener("play", () => {
    playing.value = true;
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(follow);
  });
  // Also at the end of the audio. The position is taken once more, as the last frame may
  // have come a little before the pause.
  audio.addEventListener("pause", () => {
    playing.value = false;
    cancelAnimationFrame(frame);
    time.value = audio.currentTime * 1000;
  });
  audio.addEventListener("seeked", () => (time.value = audio.currentTime * 1000));
  // Only for a source still wanted: letting go of one is no failure.
  audio.addEventListener("error", () => {
    if (audio.hasAttribute("src")) show("Не удалось открыть звук записи", true);
  });

  function unload(): void {
    audio.removeAttribute("src");
    audio.load();
  }

  watch(
    address,
    (url) => {
      audio.pause();
      time.value = 0;
      if (url === null) return unload();
      // The chosen speed carries over to the new audio.
      audio.defaultPlaybackRate = rate.value;
      audio.src = url;
    },
    { immediate: true },
  );

  function play(): void {
    audio.play().catch(() => {});
  }

  function toggle(): void {
    if (audio.paused) play();
    else audio.pause();
  }

  // The position moves at once, so the display and the current phrase need not wait for the
  // element.
  function seek(ms: number): void {
    time.value = ms;
    audio.currentTime = ms / 1000;
  }

  function setRate(next: number): void {
    rate.value = next;
    audio.playbackRate = next;
  }

  onScopeDispose(() => {
    cancelAnimationFrame(frame);
    audio.pause();
    unload();
  });

  return { time: readonly(time), playing: readonly(playing), rate: readonly(rate), play, toggle, seek, setRate };
}

export type Player = ReturnType<typeof usePlayer>;
